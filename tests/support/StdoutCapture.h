#pragma once

#include <QString>
#include <QTemporaryFile>

// Sends the process's standard output to a temporary file while it lives, so a test can read exactly
// what the program printed.
class StdoutCapture
{
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Everything printed since the capture began.
    QString text();
    QStringList lines() { return text().split(QLatin1Char('\n'), Qt::SkipEmptyParts); }

private:
    QTemporaryFile _file;
    int _saved_fd = -1;
};
