#pragma once

#include "networks/SuperResolutionNetwork.h"

#include <opencv2/core.hpp>

#include <cstddef>
#include <functional>

class ExecutionContext;

// Runs a x4 network over a picture the way the original inference does: samples divided by the picture's
// range, the grid of tiles each read with an overlap of real pixels around it (clipped at the picture's
// edges), only each tile's own part of the result kept, clamped to [0, 1] and rounded to the nearest
// integer (ties to even). Grey pictures go through as three equal planes and come back as one; alpha goes
// through the network as a grey picture of its own. Each tile goes straight into the result, so working
// memory depends on the tile size only.
class TiledUpscaler
{
public:
    struct Settings
    {
        int tileSize = 0; // source pixels per tile side; 0 or at least the picture's side: one piece
        int tileOverlap = 10;
        bool keepAlpha = true;  // false turns a 4-channel source into a 3-channel result
        bool augment = false;   // the mean of the eight flips and rotations of each tile
        bool deepResult = true; // a 16-bit source may give a 16-bit result
        int outputScale = 4;    // other than 4: the x4 result resized with Lanczos
        int workers = 1;        // threads: one tile per worker side by side, or one piece's layers split
    };

    // Called after each finished tile, from one thread at a time, done rising by one.
    using Progress = std::function<void(int done, int total)>;

    TiledUpscaler(const SuperResolutionNetwork& network, const Settings& settings);

    // source: 8- or 16-bit, 1, 3 or 4 channels (B, G, R[, A]). Result: the same channels (alpha only when
    // kept), 16-bit when the source's largest sample is above 256 and deepResult is set, else 8-bit.
    // Throws std::invalid_argument for any other source.
    cv::Mat upscale(const cv::Mat& source, const Progress& progress = {}) const;

    int tileCount(cv::Size sourceSize) const;
    // The tile side used on a picture of sourceSize.
    int tileSize(cv::Size sourceSize) const;
    // The result's channels for a source of sourceChannels.
    int outputChannels(int sourceChannels) const;
    // Tiles in progress at once: one per worker, at most as many as there are.
    int tilesAtOnce(cv::Size sourceSize) const;
    // Bytes the tiles in progress hold besides the source and the result, at most.
    std::size_t tileWorkingBytes(cv::Size sourceSize) const;

    // The largest tile side whose work fits in budgetBytes on a picture of sourceSize: the picture's own
    // largest side when the whole picture fits.
    static int tileSizeWithin(const SuperResolutionNetwork& network, Settings settings, cv::Size sourceSize,
                              std::size_t budgetBytes);

private:
    FeatureMap runNetwork(ExecutionContext& context, const FeatureMap& input) const;

    const SuperResolutionNetwork& m_network;
    Settings m_settings;
};
