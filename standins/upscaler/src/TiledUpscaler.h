#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <functional>

// Enlarges a picture by an integer scale with Lanczos resampling and an unsharp mask, one tile at a
// time straight into the output, so working memory depends on the tile size only. Each tile reads a
// margin of source pixels around itself, wide enough that the result is the same whatever the tile size.
class TiledUpscaler
{
public:
    struct Settings
    {
        int scale = 4;
        int tileSize = 0;          // source pixels per tile side; 0 picks defaultTileSize
        double sharpenAmount = 0;  // 0 disables the unsharp mask
        double sharpenSigma = 1.0; // in output pixels
        bool keepAlpha = true;     // false turns a 4-channel source into a 3-channel result
    };

    // Called after each finished tile.
    using Progress = std::function<void(int done, int total)>;

    static constexpr int defaultTileSize = 256;

    explicit TiledUpscaler(const Settings& settings);

    // source: 8-bit, 1, 3 or 4 channels (1 is taken as grey and comes out BGR).
    // Result: 8-bit BGR, or BGRA when the source has 4 channels and keepAlpha is set.
    // Throws std::invalid_argument for any other source.
    cv::Mat upscale(const cv::Mat& source, const Progress& progress = {}) const;

    int tileCount(cv::Size sourceSize) const;
    int tileSize() const { return m_tileSize; }
    // Source pixels of context read on each side of a tile.
    int margin() const { return m_margin; }
    // The result's channels for a source of sourceChannels: alpha only when there is one and it is kept.
    int outputChannels(int sourceChannels) const;
    // Bytes one tile in progress holds besides the source and the result (its enlarged, blurred and
    // converted copies), for a result of outputChannels.
    std::size_t tileWorkingBytes(int outputChannels) const;

private:
    void processTile(const cv::Mat& source, const cv::Rect& tile, cv::Mat& output) const;

    Settings m_settings;
    int m_tileSize;
    int m_blurKernel; // odd side of the gaussian kernel, 0 when not sharpening
    int m_margin;
};
