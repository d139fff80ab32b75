#pragma once

#include <QByteArrayView>
#include <QString>

#include <optional>

// Reads the upscaler's progress lines: a line whose text before its first "%" is a decimal number, with
// "." or "," as the decimal separator and blanks around it allowed. Gives the number's integer part, or
// nothing for any other line.
std::optional<int> parse_progress_line(const QString& line);

// The same for a line as the upscaler wrote it, in UTF-8: no conversion for the usual ASCII line, since a
// busy upscaler prints hundreds of thousands of them.
std::optional<int> parse_progress_bytes(QByteArrayView line);
