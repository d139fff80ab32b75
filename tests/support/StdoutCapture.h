#pragma once

#include <QString>
#include <QTemporaryFile>

#include <cstdio>

// Sends the process's standard output (or standard error) to a temporary file while it lives, so a test can
// read exactly what the program printed. The test log is not caught: Qt Test writes it through a file of
// its own.
class StdoutCapture
{
public:
    enum class Stream { standard_output, standard_error };

    explicit StdoutCapture(Stream stream = Stream::standard_output);
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Everything printed since the capture began.
    QString text();
    QStringList lines() { return text().split(QLatin1Char('\n'), Qt::SkipEmptyParts); }

private:
    QTemporaryFile _file;
    std::FILE* _stream;
    int _saved_fd = -1;
};
