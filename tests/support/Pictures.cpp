#include "Pictures.h"

namespace Pictures {

QImage gradient(int width, int height, QImage::Format format)
{
    QImage image(width, height, format);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            image.setPixelColor(x, y, QColor(x * 255 / qMax(1, width - 1), y * 255 / qMax(1, height - 1), 128));
    }
    return image;
}

} // namespace Pictures
