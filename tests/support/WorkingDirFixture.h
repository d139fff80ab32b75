#pragma once

#include <QDir>
#include <QString>
#include <QTemporaryDir>

// A fresh, empty working directory for one test; the previous one is restored afterwards.
class WorkingDirFixture
{
public:
    WorkingDirFixture() : _previous(QDir::currentPath()) { QDir::setCurrent(_dir.path()); }
    ~WorkingDirFixture() { QDir::setCurrent(_previous); }
    WorkingDirFixture(const WorkingDirFixture&) = delete;
    WorkingDirFixture& operator=(const WorkingDirFixture&) = delete;

    QString path() const { return _dir.path(); }
    QString file(const QString& name) const { return _dir.filePath(name); }

private:
    QString _previous;
    QTemporaryDir _dir;
};
