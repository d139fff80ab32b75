#include "TiledUpscaler.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <exception>
#include <mutex>
#include <stdexcept>

namespace {

// Lanczos4 in cv::resize reads 4 source pixels on either side of the sample point.
constexpr int lanczosReach = 4;

} // namespace

TiledUpscaler::TiledUpscaler(const Settings& settings)
    : m_settings(settings), m_tileSize(settings.tileSize > 0 ? settings.tileSize : defaultTileSize)
{
    if (settings.scale < 1)
        throw std::invalid_argument("scale must be at least 1");
    const bool sharpen = settings.sharpenAmount > 0 && settings.sharpenSigma > 0;
    const int blurRadius = sharpen ? static_cast<int>(std::ceil(3.0 * settings.sharpenSigma)) : 0;
    m_blurKernel = sharpen ? 2 * blurRadius + 1 : 0;
    // Output pixels near a tile's edge are blurred with neighbours up to blurRadius away; those
    // neighbours must themselves be resampled from real source pixels, not from the tile's border.
    // One extra pixel guards against rounding of the sample positions.
    m_margin = lanczosReach + (blurRadius + settings.scale - 1) / settings.scale + 1;
}

int TiledUpscaler::outputChannels(int sourceChannels) const
{
    return sourceChannels == 4 && m_settings.keepAlpha ? 4 : 3;
}

int TiledUpscaler::tileCount(cv::Size sourceSize) const
{
    const int across = (sourceSize.width + m_tileSize - 1) / m_tileSize;
    const int down = (sourceSize.height + m_tileSize - 1) / m_tileSize;
    return across * down;
}

std::size_t TiledUpscaler::tileWorkingBytes(int outputChannels) const
{
    const auto padded = static_cast<std::size_t>(m_tileSize + 2 * m_margin);
    const auto enlarged = padded * padded * static_cast<std::size_t>(m_settings.scale * m_settings.scale);
    const std::size_t copies = m_blurKernel > 0 ? 2 : 1;
    return (enlarged * copies + padded * padded) * static_cast<std::size_t>(outputChannels);
}

cv::Mat TiledUpscaler::upscale(const cv::Mat& source, const Progress& progress) const
{
    if (source.empty() || source.depth() != CV_8U)
        throw std::invalid_argument("the picture must be a non-empty 8-bit image");
    if (source.channels() != 1 && source.channels() != 3 && source.channels() != 4)
        throw std::invalid_argument("the picture must have 1, 3 or 4 channels");

    const int s = m_settings.scale;
    cv::Mat output(source.rows * s, source.cols * s, CV_8UC(outputChannels(source.channels())));

    // Tiles run side by side, each single-threaded inside: far less start-up cost than letting every
    // OpenCV call of every tile split itself across threads. Progress still counts up one by one.
    const int across = (source.cols + m_tileSize - 1) / m_tileSize;
    const int total = tileCount(source.size());
    std::mutex mutex;
    int done = 0;
    std::exception_ptr firstError;
    cv::parallel_for_(cv::Range(0, total), [&](const cv::Range& range) {
        for (int i = range.start; i < range.end; ++i) {
            const int x = (i % across) * m_tileSize;
            const int y = (i / across) * m_tileSize;
            const cv::Rect tile(x, y, std::min(m_tileSize, source.cols - x),
                                std::min(m_tileSize, source.rows - y));
            try {
                processTile(source, tile, output);
            } catch (...) {
                const std::lock_guard<std::mutex> lock(mutex);
                if (!firstError)
                    firstError = std::current_exception();
                return;
            }
            const std::lock_guard<std::mutex> lock(mutex);
            ++done;
            if (progress && !firstError)
                progress(done, total);
        }
    });
    if (firstError)
        std::rethrow_exception(firstError);
    return output;
}

void TiledUpscaler::processTile(const cv::Mat& source, const cv::Rect& tile, cv::Mat& output) const
{
    const int s = m_settings.scale;
    const cv::Rect padded = cv::Rect(tile.x - m_margin, tile.y - m_margin, tile.width + 2 * m_margin,
                                     tile.height + 2 * m_margin) &
                            cv::Rect(0, 0, source.cols, source.rows);

    // Only the padded tile is converted, never the whole picture.
    cv::Mat region = source(padded);
    const int channels = output.channels();
    if (region.channels() != channels) {
        cv::Mat converted;
        if (region.channels() == 1)
            cv::cvtColor(region, converted, channels == 4 ? cv::COLOR_GRAY2BGRA : cv::COLOR_GRAY2BGR);
        else
            cv::cvtColor(region, converted, cv::COLOR_BGRA2BGR);
        region = converted;
    }

    cv::Mat enlarged;
    cv::resize(region, enlarged, cv::Size(padded.width * s, padded.height * s), 0, 0, cv::INTER_LANCZOS4);

    const cv::Rect inner((tile.x - padded.x) * s, (tile.y - padded.y) * s, tile.width * s, tile.height * s);
    cv::Mat target = output(cv::Rect(tile.x * s, tile.y * s, tile.width * s, tile.height * s));

    if (m_blurKernel == 0) {
        enlarged(inner).copyTo(target);
        return;
    }

    // Blur the whole enlarged tile, not a view of its inner part: blurring the view gave results one
    // level off here and there, which shows as seams.
    cv::Mat blurred;
    cv::GaussianBlur(enlarged, blurred, cv::Size(m_blurKernel, m_blurKernel), m_settings.sharpenSigma);
    // target already has the right size and type, so addWeighted writes into the output in place.
    const double a = m_settings.sharpenAmount;
    cv::addWeighted(enlarged(inner), 1.0 + a, blurred(inner), -a, 0.0, target);
    if (channels == 4) {
        // Alpha is resampled but not sharpened: overshoot would make soft edges see-through or opaque.
        const int alphaOnly[] = {3, 3};
        cv::Mat alphaSource = enlarged(inner);
        cv::mixChannels(&alphaSource, 1, &target, 1, alphaOnly, 1);
    }
}
