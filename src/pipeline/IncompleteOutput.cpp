#include "IncompleteOutput.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// A dangling link counts too.
bool something_at(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

} // namespace

IncompleteOutput::IncompleteOutput(const QString& output_file_path)
    : _path(output_file_path), _existed(something_at(output_file_path))
{
}

void IncompleteOutput::remove() const
{
    const QFileInfo output(_path);
    if (output.fileName().isEmpty())
        return;
    if (!_existed && something_at(_path) && !output.isDir())
        QFile::remove(_path);

    // The stand-in's temporaries are named after the output, so they belong to this run; where it can, the
    // stand-in uses a nameless file that vanishes by itself, but not every system has one.
    const QDir folder = output.dir();
    const QString prefix = QLatin1Char('.') + output.fileName() + QStringLiteral(".part");
    for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (name.startsWith(prefix))
            QFile::remove(folder.filePath(name));
    }
}
