#include "face/RetinaFaceDetector.h"

#include "checkpoint/CheckpointLoader.h"
#include "runtime/ExecutionContext.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace {

constexpr std::array<std::array<int, RetinaFaceNetwork::kAnchors>, RetinaFaceNetwork::kLevels> kAnchorSizes =
    {{{16, 32}, {64, 128}, {256, 512}}};
constexpr float kCentreVariance = 0.1f, kSizeVariance = 0.2f;

RetinaFaceNetwork load_network(const std::filesystem::path& weights)
{
    const std::string path = weights.u8string();
    ParameterSet parameters = load_checkpoint(path);
    try {
        return RetinaFaceNetwork(std::move(parameters));
    } catch (const std::runtime_error& error) {
        throw std::runtime_error("weights file \"" + path + "\" is not a face detector's: " + error.what());
    }
}

struct Candidate
{
    float score;
    long long prior; // index in the whole picture's prior order, for a stable order among equal scores
    std::array<float, 4> box;
    std::array<float, 10> points;
};

double overlap(const std::array<float, 4>& a, const std::array<float, 4>& b)
{
    const double w = std::max(0.0, double(std::min(a[2], b[2])) - double(std::max(a[0], b[0])));
    const double h = std::max(0.0, double(std::min(a[3], b[3])) - double(std::max(a[1], b[1])));
    const double inter = w * h;
    const double area_a = (double(a[2]) - a[0]) * (double(a[3]) - a[1]);
    const double area_b = (double(b[2]) - b[0]) * (double(b[3]) - b[1]);
    return inter / (area_a + area_b - inter);
}

} // namespace

RetinaFaceDetector::RetinaFaceDetector(const std::filesystem::path& weights)
    : RetinaFaceDetector(weights, Options{})
{
}

RetinaFaceDetector::RetinaFaceDetector(const std::filesystem::path& weights, const Options& options)
    : network_(load_network(weights)), options_(options)
{
}

FeatureMap RetinaFaceDetector::network_input(ExecutionContext& context, const cv::Mat& bgr,
                                             const cv::Rect& area)
{
    if ((bgr.depth() != CV_8U && bgr.depth() != CV_16U) ||
        (bgr.channels() != 1 && bgr.channels() != 3 && bgr.channels() != 4))
        throw std::invalid_argument("the detector takes 8- or 16-bit pictures of 1, 3 or 4 channels");
    static constexpr float kMeans[3] = {104.0f, 117.0f, 123.0f};
    FeatureMap input = context.make_feature_map(3, area.height, area.width);
    const int channels = bgr.channels();
    const float scale = bgr.depth() == CV_16U ? float(255.0 / 65535.0) : 1.0f;
    for (int y = 0; y < area.height; ++y) {
        const int row = area.y + y;
        for (int c = 0; c < 3; ++c) {
            const int source = channels == 1 ? 0 : c;
            float* out = input.plane(c) + std::size_t(y) * area.width;
            if (bgr.depth() == CV_8U) {
                const unsigned char* in = bgr.ptr<unsigned char>(row) + std::size_t(area.x) * channels;
                for (int x = 0; x < area.width; ++x)
                    out[x] = float(in[std::size_t(x) * channels + source]) - kMeans[c];
            } else {
                const unsigned short* in = bgr.ptr<unsigned short>(row) + std::size_t(area.x) * channels;
                for (int x = 0; x < area.width; ++x)
                    out[x] = float(in[std::size_t(x) * channels + source]) * scale - kMeans[c];
            }
        }
    }
    return input;
}

std::vector<FaceLandmarks> RetinaFaceDetector::detect(ExecutionContext& context, const cv::Mat& bgr,
                                                      const Cancellation& cancel) const
{
    if (bgr.empty())
        return {};
    if (bgr.dims != 2)
        throw std::invalid_argument("the detector takes a two-dimensional picture");
    network_input(context, bgr, cv::Rect(0, 0, 0, 0)); // refuses an unsupported kind of picture up front
    const int height = bgr.rows, width = bgr.cols;

    // Where each level's positions start in the prior order.
    std::array<long long, RetinaFaceNetwork::kLevels> first_prior{};
    long long priors = 0;
    for (int level = 0; level < RetinaFaceNetwork::kLevels; ++level) {
        const int s = RetinaFaceNetwork::kStrides[level];
        first_prior[level] = priors;
        priors += 1LL * RetinaFaceNetwork::kAnchors * ((height + s - 1) / s) * ((width + s - 1) / s);
    }

    std::vector<Candidate> candidates;
    const float threshold = float(options_.score_threshold);
    const auto consume = [&](const RetinaFaceNetwork::HeadWindow& window) {
        const int s = RetinaFaceNetwork::kStrides[window.level];
        const int grid_width = (width + s - 1) / s;
        const FeatureMap& planes = window.planes;
        for (int r = 0; r < planes.height; ++r)
            for (int c = 0; c < planes.width; ++c) {
                const std::size_t at = std::size_t(r) * planes.width + c;
                const int i = window.row0 + r, j = window.col0 + c;
                for (int a = 0; a < RetinaFaceNetwork::kAnchors; ++a) {
                    const auto value = [&](int plane) { return planes.plane(plane)[at]; };
                    // Softmax of the two class logits, second member, as the original computes it.
                    const float l0 = value(RetinaFaceNetwork::kClassPlanes + 2 * a);
                    const float l1 = value(RetinaFaceNetwork::kClassPlanes + 2 * a + 1);
                    const float top = std::max(l0, l1);
                    const float e0 = std::exp(l0 - top), e1 = std::exp(l1 - top);
                    const float score = e1 / (e0 + e1);
                    if (!(score > threshold))
                        continue;
                    // The prior box, as fractions of the picture: computed in double, kept as float.
                    const double size = kAnchorSizes[window.level][a];
                    const float cx = float((j + 0.5) * s / width), cy = float((i + 0.5) * s / height);
                    const float pw = float(size / width), ph = float(size / height);
                    Candidate found;
                    found.score = score;
                    found.prior = first_prior[window.level] + (1LL * i * grid_width + j) * 2 + a;
                    const int box = RetinaFaceNetwork::kBoxPlanes + 4 * a;
                    const float x = cx + value(box) * kCentreVariance * pw;
                    const float y = cy + value(box + 1) * kCentreVariance * ph;
                    const float bw = pw * std::exp(value(box + 2) * kSizeVariance);
                    const float bh = ph * std::exp(value(box + 3) * kSizeVariance);
                    const float x1 = x - bw / 2, y1 = y - bh / 2;
                    found.box = {x1 * float(width), y1 * float(height), (x1 + bw) * float(width),
                                 (y1 + bh) * float(height)};
                    const int landmark = RetinaFaceNetwork::kLandmarkPlanes + 10 * a;
                    for (int p = 0; p < 5; ++p) {
                        found.points[2 * p] =
                            (cx + value(landmark + 2 * p) * kCentreVariance * pw) * float(width);
                        found.points[2 * p + 1] =
                            (cy + value(landmark + 2 * p + 1) * kCentreVariance * ph) * float(height);
                    }
                    candidates.push_back(found);
                }
            }
    };
    network_.forward_tiled(
        context, height, width,
        [&](int x, int y, int w, int h) { return network_input(context, bgr, cv::Rect(x, y, w, h)); },
        options_.max_tile_pixels, consume, cancel);

    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.score != b.score ? a.score > b.score : a.prior < b.prior;
    });
    std::vector<const Candidate*> kept;
    for (const Candidate& candidate : candidates) {
        const bool suppressed = std::any_of(kept.begin(), kept.end(), [&](const Candidate* k) {
            return overlap(candidate.box, k->box) > kOverlapLimit;
        });
        if (!suppressed)
            kept.push_back(&candidate);
    }

    std::vector<FaceLandmarks> faces;
    for (const Candidate* k : kept) {
        FaceLandmarks face;
        face.box =
            cv::Rect2d(k->box[0], k->box[1], double(k->box[2]) - k->box[0], double(k->box[3]) - k->box[1]);
        face.score = k->score;
        for (int p = 0; p < 5; ++p)
            face.points[p] = cv::Point2d(k->points[2 * p], k->points[2 * p + 1]);
        if (std::hypot(face.points[1].x - face.points[0].x, face.points[1].y - face.points[0].y) <
            kMinEyeDistance)
            continue;
        faces.push_back(face);
    }
    return faces;
}
