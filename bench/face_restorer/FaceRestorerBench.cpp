// enhance on a one-megapixel photograph with a face, at scale 2, and the main costs it is made of.
#include "CascadeLocator.h"
#include "FaceDetector.h"
#include "FaceRestorer.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <stdexcept>

namespace {

const std::string kModel = QUORVEL_TEST_DATA_DIR "/tiny_model.pth";

// basketball1.png (640x480, one frontal face) enlarged to 1152x864, about one megapixel.
const cv::Mat& megapixelPhoto()
{
    static const cv::Mat photo = [] {
        const cv::Mat small = cv::imread(OPENCV_SAMPLE_DIR "/basketball1.png", cv::IMREAD_COLOR);
        if (small.empty())
            throw std::runtime_error("sample photograph missing (opencv-doc)");
        cv::Mat big;
        cv::resize(small, big, cv::Size(1152, 864), 0, 0, cv::INTER_CUBIC);
        return big;
    }();
    return photo;
}

void BM_EnhanceScale2(benchmark::State& state)
{
    FaceRestorer restorer(kModel, 2, state.range(0) ? "RestoreFormer" : "clean", 2);
    const cv::Mat& photo = megapixelPhoto();
    std::size_t faces = 0;
    for (auto _ : state) {
        FaceRestorationResult r = restorer.enhance(photo, false, false, true);
        faces = r.restored_faces.size();
        benchmark::DoNotOptimize(r.restored_img.data);
    }
    state.counters["faces"] = double(faces);
}
BENCHMARK(BM_EnhanceScale2)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("RestoreFormer")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

// The plain enlargement alone: the floor under enhance.
void BM_PlainEnlargementScale2(benchmark::State& state)
{
    const cv::Mat& photo = megapixelPhoto();
    cv::Mat out;
    for (auto _ : state) {
        cv::resize(photo, out, cv::Size(photo.cols * 2, photo.rows * 2), 0, 0, FaceRestorer::interpolation());
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_PlainEnlargementScale2)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

// Face detection alone (grey, equalised, downscaled copy).
void BM_DetectFaces(benchmark::State& state)
{
    FaceDetector detector(CascadeLocator::standard().locate());
    const cv::Mat& photo = megapixelPhoto();
    for (auto _ : state) {
        auto faces = detector.detect(photo);
        benchmark::DoNotOptimize(faces.data());
    }
}
BENCHMARK(BM_DetectFaces)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
