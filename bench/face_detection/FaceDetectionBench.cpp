// face_detection_bench <weights.pth> <width> <height> [--tile-pixels N] [--once]
// Loads the detector, detects once on the benchmark picture of that size to warm up (not with --once), then
// once timed, and prints one JSON line: the timed run's seconds, the face count and the process's peak
// resident memory. --tile-pixels: the detector's tile size (default RetinaFaceDetector::kDefaultTilePixels).
// The picture is the same pattern torch_side.py makes. Threads: OPENBLAS_NUM_THREADS (else every core this
// process may run on); pin the cores with taskset.
#include "ProcessMemory.h"
#include "face/RetinaFaceDetector.h"
#include "runtime/ExecutionContext.h"
#include "runtime/ThreadBudget.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace {

cv::Mat pattern(int width, int height)
{
    cv::Mat bgr(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y) {
        unsigned char* row = bgr.ptr<unsigned char>(y);
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                row[3 * x + c] = static_cast<unsigned char>(
                    (7LL * x + 13LL * y + 50 * c + ((x / 3 + y / 5) % 4) * 20) % 256);
    }
    return bgr;
}

} // namespace

int main(int argc, char** argv)
{
    RetinaFaceDetector::Options options;
    bool once = false;
    bool usage = argc < 4;
    for (int i = 4; i < argc && !usage; ++i) {
        if (std::strcmp(argv[i], "--once") == 0)
            once = true;
        else if (std::strcmp(argv[i], "--tile-pixels") == 0 && i + 1 < argc)
            options.max_tile_pixels = std::atoll(argv[++i]);
        else
            usage = true;
    }
    if (usage) {
        std::fprintf(stderr, "usage: %s <weights.pth> <width> <height> [--tile-pixels N] [--once]\n",
                     argv[0]);
        return 2;
    }
    try {
        using Clock = std::chrono::steady_clock;
        ExecutionContext context(ThreadBudget::take());
        const auto started = Clock::now();
        const RetinaFaceDetector detector(argv[1], options);
        const double load_seconds = std::chrono::duration<double>(Clock::now() - started).count();
        const cv::Mat picture = pattern(std::atoi(argv[2]), std::atoi(argv[3]));

        auto begin = Clock::now();
        if (!once)
            detector.detect(context, picture);
        const double warmup_seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        begin = Clock::now();
        const std::size_t faces = detector.detect(context, picture).size();
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        std::printf("{\"seconds\": %.4f, \"warmup_seconds\": %.4f, \"load_seconds\": %.4f, \"faces\": %zu, "
                    "\"threads\": %d, \"peak_kib\": %lld}\n",
                    seconds, warmup_seconds, load_seconds, faces, context.workers(),
                    ProcessMemory::status_kib("VmHWM:"));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
