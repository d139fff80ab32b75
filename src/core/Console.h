#pragma once

#include <QString>

// The one place the program writes its diagnostic lines. Each line is written whole and flushed at once,
// so lines from the job threads never interleave and nothing waits in a buffer when the process ends.
namespace Console {

// A plain line on standard output.
void out(const QString& line);

// An error report on standard error.
void err(const QString& line);

} // namespace Console
