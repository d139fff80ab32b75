#include "ProgressLine.h"

#include <QRegularExpression>

#include <cmath>
#include <limits>

std::optional<int> parse_progress_line(const QString& line)
{
    const qsizetype percent_at = line.indexOf(QLatin1Char('%'));
    if (percent_at < 0)
        return std::nullopt;

    QString number = line.left(percent_at).trimmed();
    number.replace(QLatin1Char(','), QLatin1Char('.'));
    static const QRegularExpression decimal(QStringLiteral("^[+-]?([0-9]+(\\.[0-9]*)?|\\.[0-9]+)$"));
    if (!decimal.match(number).hasMatch())
        return std::nullopt;

    bool ok = false;
    const double value = number.toDouble(&ok);
    if (!ok || std::abs(value) >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::nullopt;
    return static_cast<int>(std::trunc(value));
}
