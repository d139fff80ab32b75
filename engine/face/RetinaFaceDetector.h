#pragma once

#include "face/FaceLandmarks.h"
#include "networks/RetinaFaceNetwork.h"

#include <opencv2/core/mat.hpp>

#include <filesystem>
#include <vector>

class ExecutionContext;

// Finds faces and their five landmarks as the original restoration pipeline does: the detector network on
// the picture at its own size, a score for each of its prior boxes, the boxes and landmarks decoded from
// them, then those scoring above 0.97, highest first, with non-maximum suppression at IoU 0.4, and no face
// whose eyes are closer than 5 pixels. Big pictures are run in tiles whose seams give the same values as a
// whole-picture run, so the memory stays bounded whatever the picture's size.
class RetinaFaceDetector
{
public:
    static constexpr double kScoreThreshold = 0.97;
    static constexpr double kOverlapLimit = 0.4;
    static constexpr double kMinEyeDistance = 5.0;
    // Pictures larger than this many pixels run in tiles of about this size, which bounds the network's
    // working memory (bench/face_detection measures it); smaller pictures run whole.
    static constexpr long long kDefaultTilePixels = 12'000'000;

    struct Options
    {
        double score_threshold = kScoreThreshold;
        long long max_tile_pixels = kDefaultTilePixels;
    };

    // Loads the detector's weights; throws std::runtime_error naming the file when they can't be loaded or
    // are not a detector's.
    explicit RetinaFaceDetector(const std::filesystem::path& weights);
    RetinaFaceDetector(const std::filesystem::path& weights, const Options& options);

    // bgr: 8 or 16 bits per channel, 1 (grey), 3 (B, G, R) or 4 channels (the fourth is ignored). The faces
    // in the pipeline's order (highest score first), box, score and landmarks in pixels of the picture.
    // Throws std::invalid_argument for another kind of picture; asks `cancel` between the network's blocks
    // (a big picture takes seconds) and throws Cancelled when it says stop.
    std::vector<FaceLandmarks> detect(ExecutionContext& context, const cv::Mat& bgr,
                                      const Cancellation& cancel = {}) const;

    // The network's input for the rectangle `area` of the picture: B, G, R as floats with the channel
    // means 104, 117, 123 subtracted (a grey picture gives three equal channels, a 16-bit one is scaled by
    // 255 / 65535 first).
    static FeatureMap network_input(ExecutionContext& context, const cv::Mat& bgr, const cv::Rect& area);

    const RetinaFaceNetwork& network() const { return network_; }

private:
    RetinaFaceNetwork network_;
    Options options_;
};
