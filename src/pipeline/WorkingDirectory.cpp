#include "WorkingDirectory.h"

#include <QDir>

void remove_staging_folder()
{
    QDir staging(folder_to_delete);
    if (staging.exists())
        staging.removeRecursively();
}
