#include "FaceDetector.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace {

// Detection runs on a copy no larger than this: the cascade's cost grows with the area, and faces too
// small to find at this size are too small to restore visibly.
constexpr int kMaxDetectSide = 800;
constexpr int kMinFaceSide = 24;

bool sameFace(const cv::Rect& a, const cv::Rect& b)
{
    const double overlap = (a & b).area();
    return overlap > 0.3 * std::min(a.area(), b.area());
}

} // namespace

FaceDetector::FaceDetector(const std::filesystem::path& cascadeFile)
{
    if (!cascade_.load(cascadeFile.string()) || cascade_.empty())
        throw std::runtime_error("Cannot load the face-detector cascade " + cascadeFile.u8string());
}

std::vector<cv::Rect> FaceDetector::detect(const cv::Mat& bgr)
{
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    const double shrink = std::min(1.0, double(kMaxDetectSide) / std::max(grey.cols, grey.rows));
    if (shrink < 1.0)
        cv::resize(grey, grey, cv::Size(), shrink, shrink, cv::INTER_AREA);
    cv::equalizeHist(grey, grey);

    std::vector<cv::Rect> found;
    std::vector<int> votes;
    cascade_.detectMultiScale(grey, found, votes, 1.1, 4, 0, cv::Size(kMinFaceSide, kMinFaceSide));

    // Most votes first, so that of two overlapping boxes the more certain one survives.
    std::vector<std::size_t> order(found.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return votes[a] > votes[b]; });
    std::vector<cv::Rect> kept;
    for (std::size_t i : order) {
        if (std::none_of(kept.begin(), kept.end(), [&](const cv::Rect& k) { return sameFace(k, found[i]); }))
            kept.push_back(found[i]);
    }

    const cv::Rect whole(0, 0, bgr.cols, bgr.rows);
    for (cv::Rect& r : kept) {
        const int x0 = cvRound(r.x / shrink), y0 = cvRound(r.y / shrink);
        const int x1 = cvRound((r.x + r.width) / shrink), y1 = cvRound((r.y + r.height) / shrink);
        r = cv::Rect(cv::Point(x0, y0), cv::Point(x1, y1)) & whole;
    }
    kept.erase(std::remove_if(kept.begin(), kept.end(), [](const cv::Rect& r) { return r.empty(); }),
               kept.end());
    std::sort(kept.begin(), kept.end(),
              [](const cv::Rect& a, const cv::Rect& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
    return kept;
}

std::size_t FaceDetector::nearestToCentre(const std::vector<cv::Rect>& faces, cv::Size picture)
{
    const cv::Point2d centre(picture.width / 2.0, picture.height / 2.0);
    auto distance = [&](const cv::Rect& r) {
        const cv::Point2d c(r.x + r.width / 2.0, r.y + r.height / 2.0);
        return cv::norm(c - centre);
    };
    std::size_t best = 0;
    for (std::size_t i = 1; i < faces.size(); ++i) {
        if (distance(faces[i]) < distance(faces[best]))
            best = i;
    }
    return best;
}
