#include "Console.h"

#include <cstdio>

namespace {

void write_line(std::FILE* stream, const QString& line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    // One fwrite per line: stdio locks the stream for the call, so concurrent lines stay whole.
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

namespace Console {

void out(const QString& line)
{
    write_line(stdout, line);
}

void err(const QString& line)
{
    write_line(stderr, line);
}

} // namespace Console
