#include "ProgressLine.h"

#include <QByteArray>

#include <limits>

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_ascii_blank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

QByteArrayView trimmed(QByteArrayView text)
{
    while (!text.isEmpty() && is_ascii_blank(text.front()))
        text = text.sliced(1);
    while (!text.isEmpty() && is_ascii_blank(text.back()))
        text.chop(1);
    return text;
}

} // namespace

std::optional<int> parse_progress_line(const QString& line)
{
    return parse_progress_bytes(line.toUtf8());
}

std::optional<int> parse_progress_bytes(QByteArrayView line)
{
    const qsizetype percent_at = line.indexOf('%');
    if (percent_at < 0)
        return std::nullopt;
    QByteArrayView number = line.first(percent_at);

    // Blanks outside ASCII (a no-break space, say) count as blanks too; only text can tell them.
    QByteArray unicode_trimmed;
    for (const char c : number) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            unicode_trimmed = QString::fromUtf8(number).trimmed().toUtf8();
            number = unicode_trimmed;
            break;
        }
    }
    number = trimmed(number);

    // [+-]? then digits with an optional separator and fraction, or a separator and a fraction.
    qsizetype at = 0;
    const bool negative = at < number.size() && number[at] == '-';
    if (at < number.size() && (number[at] == '+' || number[at] == '-'))
        ++at;
    long long whole = 0;
    qsizetype whole_digits = 0;
    for (; at < number.size() && is_digit(number[at]); ++at, ++whole_digits) {
        whole = whole * 10 + (number[at] - '0');
        if (whole >= std::numeric_limits<int>::max())
            return std::nullopt; // no percentage, and no int either
    }
    qsizetype fraction_digits = 0;
    if (at < number.size() && (number[at] == '.' || number[at] == ',')) {
        for (++at; at < number.size() && is_digit(number[at]); ++at)
            ++fraction_digits;
    }
    if (at != number.size() || whole_digits + fraction_digits == 0)
        return std::nullopt;
    return static_cast<int>(negative ? -whole : whole);
}
