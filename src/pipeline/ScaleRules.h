#pragma once

#include <QString>

#include <optional>

// How the scale field's text becomes the scale of a request.
namespace ScaleRules {

// Upscaling: a text that is not made only of the digits 0 to 9 counts as 2; the number is then held to
// 2..4, and any model whose name contains "x4" is forced to 4.
int settle_upscale_scale(const QString& scale_text, const QString& model_name);

// Face restoration: a whole decimal number, blanks around it allowed, from 2 to 4; anything else is refused.
std::optional<int> parse_restoration_scale(const QString& scale_text);

} // namespace ScaleRules
