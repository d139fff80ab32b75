#include "TiledUpscaler.h"

#include "runtime/ExecutionContext.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace {

constexpr int s = SuperResolutionNetwork::scale;
// The flips and rotations: bit 0 transposes, bit 1 flips the rows, bit 2 the columns.
constexpr int kAugmentations = 8;

// The eight maps of the dihedral group: transpose first, then the flips; undone in the reverse order.
FeatureMap transformed(const FeatureMap& map, int how, bool undo)
{
    const bool transpose = how & 1, flipRows = how & 2, flipCols = how & 4;
    const int height = transpose ? map.width : map.height;
    const int width = transpose ? map.height : map.width;
    FeatureMap out(map.channels, height, width);
    for (int c = 0; c < map.channels; ++c) {
        const float* from = map.plane(c);
        float* to = out.plane(c);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                // Where (y, x) of the result reads from in the source.
                int sy = y, sx = x;
                if (!undo) {
                    // Flips act on the transposed picture.
                    if (flipRows)
                        sy = height - 1 - sy;
                    if (flipCols)
                        sx = width - 1 - sx;
                    if (transpose)
                        std::swap(sy, sx);
                } else {
                    if (transpose)
                        std::swap(sy, sx);
                    if (flipRows)
                        sy = map.height - 1 - sy;
                    if (flipCols)
                        sx = map.width - 1 - sx;
                }
                to[std::size_t(y) * width + x] = from[std::size_t(sy) * map.width + sx];
            }
    }
    return out;
}

template <typename Sample>
void readPlanes(const cv::Mat& source, const cv::Rect& region, int channel, bool alpha, float range,
                FeatureMap& planes)
{
    const int channels = source.channels();
    for (int y = 0; y < region.height; ++y) {
        const Sample* row = source.ptr<Sample>(region.y + y) + std::size_t(region.x) * channels;
        float* r = planes.plane(0) + std::size_t(y) * region.width;
        float* g = planes.plane(1) + std::size_t(y) * region.width;
        float* b = planes.plane(2) + std::size_t(y) * region.width;
        for (int x = 0; x < region.width; ++x) {
            const Sample* px = row + std::size_t(x) * channels;
            if (alpha || channels == 1) {
                r[x] = g[x] = b[x] = float(px[channel]) / range;
            } else {
                // B, G, R in the picture; R, G, B for the network.
                r[x] = float(px[2]) / range;
                g[x] = float(px[1]) / range;
                b[x] = float(px[0]) / range;
            }
        }
    }
}

// The network's input for one region: R, G, B planes, or three copies of the grey or alpha plane.
FeatureMap planesOf(const cv::Mat& source, const cv::Rect& region, bool alpha, float range)
{
    FeatureMap planes(3, region.height, region.width);
    const int channel = alpha ? 3 : 0;
    if (source.depth() == CV_16U)
        readPlanes<std::uint16_t>(source, region, channel, alpha, range, planes);
    else
        readPlanes<std::uint8_t>(source, region, channel, alpha, range, planes);
    return planes;
}

float clamped(float v)
{
    return std::min(std::max(v, 0.0f), 1.0f);
}

template <typename Sample>
void writeKept(const FeatureMap& out, int fromY, int fromX, const cv::Rect& target, bool grey, int channel,
               float range, cv::Mat& result)
{
    const int channels = result.channels();
    for (int y = 0; y < target.height; ++y) {
        const std::size_t at = std::size_t(fromY + y) * out.width + fromX;
        const float* r = out.plane(0) + at;
        const float* g = out.plane(1) + at;
        const float* b = out.plane(2) + at;
        Sample* row = result.ptr<Sample>(target.y + y) + std::size_t(target.x) * channels;
        for (int x = 0; x < target.width; ++x) {
            Sample* px = row + std::size_t(x) * channels;
            const float rv = clamped(r[x]), gv = clamped(g[x]), bv = clamped(b[x]);
            // lrintf rounds ties to even in the default rounding mode.
            if (grey) {
                px[channel] = Sample(std::lrintf((0.299f * rv + 0.587f * gv + 0.114f * bv) * range));
            } else {
                px[0] = Sample(std::lrintf(bv * range));
                px[1] = Sample(std::lrintf(gv * range));
                px[2] = Sample(std::lrintf(rv * range));
            }
        }
    }
}

double largestSample(const cv::Mat& source)
{
    double largest = 0;
    cv::minMaxLoc(source.reshape(1), nullptr, &largest);
    return largest;
}

} // namespace

TiledUpscaler::TiledUpscaler(const SuperResolutionNetwork& network, const Settings& settings)
    : m_network(network), m_settings(settings)
{
    if (settings.tileSize < 0 || settings.tileOverlap < 0)
        throw std::invalid_argument("tile size and overlap must not be negative");
    if (settings.outputScale < 1)
        throw std::invalid_argument("scale must be at least 1");
}

int TiledUpscaler::outputChannels(int sourceChannels) const
{
    if (sourceChannels == 4)
        return m_settings.keepAlpha ? 4 : 3;
    return sourceChannels == 1 ? 1 : 3;
}

int TiledUpscaler::tileSize(cv::Size sourceSize) const
{
    const int whole = std::max(sourceSize.width, sourceSize.height);
    return m_settings.tileSize == 0 ? whole : std::min(m_settings.tileSize, whole);
}

int TiledUpscaler::tilesAtOnce(cv::Size sourceSize) const
{
    return std::max(1, std::min(std::max(1, m_settings.workers), tileCount(sourceSize)));
}

int TiledUpscaler::tileCount(cv::Size sourceSize) const
{
    const int tile = std::max(1, tileSize(sourceSize));
    return ((sourceSize.width + tile - 1) / tile) * ((sourceSize.height + tile - 1) / tile);
}

std::size_t TiledUpscaler::tileWorkingBytes(cv::Size sourceSize) const
{
    // The largest tile is one with its overlap on every side.
    const int tile = tileSize(sourceSize);
    const int width = std::min(sourceSize.width, tile + 2 * m_settings.tileOverlap);
    const int height = std::min(sourceSize.height, tile + 2 * m_settings.tileOverlap);
    const std::size_t pixels = std::size_t(width) * height;
    std::size_t bytes = m_network.workingBytes(height, width) + sizeof(float) * 3 * pixels;
    // The sum of the augmented results and one result turned back.
    if (m_settings.augment)
        bytes += sizeof(float) * (3 * pixels + 2 * 3 * s * s * pixels);
    return bytes * std::size_t(tilesAtOnce(sourceSize));
}

int TiledUpscaler::tileSizeWithin(const SuperResolutionNetwork& network, Settings settings,
                                  cv::Size sourceSize, std::size_t budgetBytes)
{
    const auto fits = [&](int tile) {
        settings.tileSize = tile;
        return TiledUpscaler(network, settings).tileWorkingBytes(sourceSize) <= budgetBytes;
    };
    const int whole = std::max(sourceSize.width, sourceSize.height);
    if (fits(whole))
        return whole;
    // Smaller tiles waste more work on their overlap; below this, more is lost than saved.
    constexpr int step = 16, smallest = 32;
    int tile = smallest;
    while (tile + step < whole && fits(tile + step))
        tile += step;
    return tile;
}

FeatureMap TiledUpscaler::runNetwork(ExecutionContext& context, const FeatureMap& input) const
{
    if (!m_settings.augment)
        return m_network.upscale(context, input);
    FeatureMap sum;
    for (int how = 0; how < kAugmentations; ++how) {
        const FeatureMap out =
            transformed(m_network.upscale(context, transformed(input, how, false)), how, true);
        if (sum.data.empty()) {
            sum = out;
            continue;
        }
        for (std::size_t i = 0; i < sum.data.size(); ++i)
            sum.data[i] += out.data[i];
    }
    for (float& v : sum.data)
        v *= 1.0f / kAugmentations;
    return sum;
}

cv::Mat TiledUpscaler::upscale(const cv::Mat& source, const Progress& progress) const
{
    if (source.empty() || (source.depth() != CV_8U && source.depth() != CV_16U))
        throw std::invalid_argument("the picture must be a non-empty 8- or 16-bit image");
    const int channels = source.channels();
    if (channels != 1 && channels != 3 && channels != 4)
        throw std::invalid_argument("the picture must have 1, 3 or 4 channels");

    // A 16-bit picture whose samples all fit in 8 bits (up to 256) is taken as an 8-bit one.
    const bool deep = source.depth() == CV_16U && largestSample(source) > 256;
    const float inputRange = deep ? 65535.0f : 255.0f;
    const bool deepResult = deep && m_settings.deepResult;
    const float outputRange = deepResult ? 65535.0f : 255.0f;
    const int outChannels = outputChannels(channels);
    // Made once the first tile's network has run and freed its working maps, so that a picture in one
    // piece never holds both.
    cv::Mat result;
    const int resultType = CV_MAKETYPE(deepResult ? CV_16U : CV_8U, outChannels);
    const bool grey = channels == 1;
    const bool alpha = outChannels == 4;

    const int tile = tileSize(source.size());
    const int pad = m_settings.tileOverlap;
    const int across = (source.cols + tile - 1) / tile;
    const int total = tileCount(source.size());
    // Several tiles: one per worker, each network on one thread (fewer, longer parallel sections than
    // splitting every convolution of every tile); one piece: its convolutions split.
    const int tilesTogether = tilesAtOnce(source.size());
    const bool tilesSideBySide = tilesTogether > 1;
    if (tilesSideBySide)
        result.create(source.rows * s, source.cols * s, resultType);
    std::mutex progressMutex;
    int done = 0;
    const auto runTile = [&](ExecutionContext& context, int i) {
        const int x0 = (i % across) * tile, y0 = (i / across) * tile;
        const int x1 = std::min(x0 + tile, source.cols), y1 = std::min(y0 + tile, source.rows);
        const int px0 = std::max(x0 - pad, 0), py0 = std::max(y0 - pad, 0);
        const int px1 = std::min(x1 + pad, source.cols), py1 = std::min(y1 + pad, source.rows);
        const cv::Rect padded(px0, py0, px1 - px0, py1 - py0);
        const cv::Rect target(s * x0, s * y0, s * (x1 - x0), s * (y1 - y0));
        const int fromY = s * (y0 - py0), fromX = s * (x0 - px0);

        for (int pass = 0; pass < (alpha ? 2 : 1); ++pass) {
            const bool alphaPass = pass == 1;
            const FeatureMap out = runNetwork(context, planesOf(source, padded, alphaPass, inputRange));
            if (result.empty())
                result.create(source.rows * s, source.cols * s, resultType);
            const int channel = alphaPass ? 3 : 0;
            // Tiles write disjoint parts of the result.
            if (deepResult)
                writeKept<std::uint16_t>(out, fromY, fromX, target, grey || alphaPass, channel, outputRange,
                                         result);
            else
                writeKept<std::uint8_t>(out, fromY, fromX, target, grey || alphaPass, channel, outputRange,
                                        result);
        }
        const std::lock_guard<std::mutex> lock(progressMutex);
        ++done;
        if (progress)
            progress(done, total);
    };
    if (tilesSideBySide) {
        // Each worker's tiles run in a one-thread context of its own: nothing shared between them.
        const WorkerThreads tileThreads(tilesTogether);
        std::vector<std::unique_ptr<ExecutionContext>> tileContexts(static_cast<std::size_t>(tilesTogether));
        tileThreads.for_each(
            total,
            [&](int worker) { tileContexts[std::size_t(worker)] = std::make_unique<ExecutionContext>(1); },
            [&](int i, int worker) { runTile(*tileContexts[std::size_t(worker)], i); });
    } else {
        ExecutionContext context(m_settings.workers);
        for (int i = 0; i < total; ++i)
            runTile(context, i);
    }

    if (m_settings.outputScale != s) {
        const cv::Size size(source.cols * m_settings.outputScale, source.rows * m_settings.outputScale);
        cv::Mat resized;
        cv::resize(result, resized, size, 0, 0, cv::INTER_LANCZOS4);
        result = resized;
    }
    return result;
}
