#pragma once

#include <QColor>
#include <QImage>
#include <QString>

// Small pictures made by the tests.
namespace Pictures {

// A picture of the given size with a colour gradient, so scaled copies can be told apart.
QImage gradient(int width, int height, QImage::Format format = QImage::Format_RGB32);

} // namespace Pictures
