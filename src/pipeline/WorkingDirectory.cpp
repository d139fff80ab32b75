#include "WorkingDirectory.h"

#include "core/TreeRemoval.h"

#include <QFileInfo>

void remove_staging_folder()
{
    // A link to a folder counts as the folder: the link goes, never what it leads to.
    if (QFileInfo(folder_to_delete).isDir())
        TreeRemoval::remove(folder_to_delete);
}
