#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QSignalSpy>
#include <QString>
#include <QStringList>
#include <QVariant>

// What tests look for on disk after a run. Header-only: the stand-in upscaler's tests use it too, and they
// link none of the application's test support.

// A file's bytes; empty when it cannot be read, so a missing file compares unequal to any expected body.
inline QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every name in a folder, hidden and system entries included: a stray temporary file, a socket or a broken
// link left behind must show up.
inline QStringList entries_of(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// The first argument of every signal a spy caught, such as the progress values reported.
inline QList<int> values_of(const QSignalSpy& spy)
{
    QList<int> values;
    for (const QList<QVariant>& arguments : spy)
        values << arguments.at(0).toInt();
    return values;
}
