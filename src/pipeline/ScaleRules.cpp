#include "ScaleRules.h"

#include <QRegularExpression>

#include <algorithm>

namespace ScaleRules {

int settle_upscale_scale(const QString& scale_text, const QString& model_name)
{
    static const QRegularExpression only_ascii_digits(QStringLiteral("^[0-9]+$"));
    int scale = 2;
    if (only_ascii_digits.match(scale_text).hasMatch()) {
        bool fits = false;
        const qlonglong value = scale_text.toLongLong(&fits);
        // A run of digits too long for any integer type is certainly above 4.
        scale = !fits ? 4 : static_cast<int>(std::clamp<qlonglong>(value, 2, 4));
    }
    if (model_name.contains(QStringLiteral("x4")))
        scale = 4;
    return scale;
}

std::optional<int> parse_restoration_scale(const QString& scale_text)
{
    static const QRegularExpression whole_number(QStringLiteral("^\\s*[+-]?[0-9]+\\s*$"));
    if (!whole_number.match(scale_text).hasMatch())
        return std::nullopt;
    bool fits = false;
    const qlonglong value = scale_text.trimmed().toLongLong(&fits);
    if (!fits || value < 2 || value > 4)
        return std::nullopt;
    return static_cast<int>(value);
}

} // namespace ScaleRules
