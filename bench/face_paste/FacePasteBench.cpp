// Pasting one restored face back into a large picture, against the plain enlargement it is pasted on:
// a 2496 x 2496 picture that is one face (the test face enlarged to that size) at x4, so that the face's
// reach on the canvas is about 100 megapixels. Reports time and the peak resident memory each step adds.
#include "ProcessMemory.h"
#include "face/FaceParsingMask.h"
#include "face/FacePaster.h"
#include "runtime/ExecutionContext.h"
#include "runtime/ThreadBudget.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <stdexcept>

namespace {

constexpr int upscale = 4;
constexpr int side = 2496;

struct Scene
{
    cv::Mat picture;
    cv::Mat to_crop;
    cv::Mat face;
    std::vector<std::uint8_t> classes;
};

const Scene& scene()
{
    static const Scene built = [] {
        const std::string data = QUORVEL_TEST_DATA_DIR "/engine/";
        Scene s;
        s.face = cv::imread(data + "face-512.png", cv::IMREAD_COLOR);
        const cv::Mat classes = cv::imread(data + "parse-tiny.classes.png", cv::IMREAD_GRAYSCALE);
        if (s.face.empty() || classes.empty())
            throw std::runtime_error("the test face or its class map is missing");
        s.classes.assign(classes.begin<std::uint8_t>(), classes.end<std::uint8_t>());
        cv::resize(s.face, s.picture, cv::Size(side, side), 0, 0, cv::INTER_CUBIC);
        // The picture is the face itself, so the crop is the picture shrunk, a little turned.
        const cv::Mat turn =
            cv::getRotationMatrix2D(cv::Point2f(side / 2.0f, side / 2.0f), 3.0, 512.0 / side);
        s.to_crop = turn.clone();
        s.to_crop.at<double>(0, 2) += 256.0 - side / 2.0;
        s.to_crop.at<double>(1, 2) += 256.0 - side / 2.0;
        return s;
    }();
    return built;
}

double peak_resident_bytes()
{
    return double(ProcessMemory::status_kib("VmHWM:")) * 1024.0;
}

double resident_bytes()
{
    return double(ProcessMemory::status_kib("VmRSS:")) * 1024.0;
}

void report_memory(benchmark::State& state, double before)
{
    state.counters["peak_added_MB"] = (peak_resident_bytes() - before) / 1e6;
}

void BM_PlainEnlargement(benchmark::State& state)
{
    const Scene& s = scene();
    const FacePaster paster(upscale);
    ProcessMemory::reset_peak();
    const double before = resident_bytes();
    for (auto _ : state) {
        cv::Mat canvas = paster.enlarge(s.picture);
        benchmark::DoNotOptimize(canvas.data);
    }
    report_memory(state, before);
}

// The face-space mask from the class map: two 101-tap blurs of 512 x 512 in double.
void BM_ParsingMask(benchmark::State& state)
{
    const Scene& s = scene();
    for (auto _ : state) {
        cv::Mat mask = FaceParsingMask::from_classes(s.classes, 512);
        benchmark::DoNotOptimize(mask.data);
    }
}

// Warping face and mask and blending, onto an enlargement made beforehand.
void BM_WarpAndBlend(benchmark::State& state)
{
    const Scene& s = scene();
    const FacePaster paster(upscale);
    cv::Mat canvas = paster.enlarge(s.picture);
    const std::vector<PastedFace> faces = {
        {s.face, FaceParsingMask::from_classes(s.classes, 512), paster.crop_to_canvas(s.to_crop)}};
    ExecutionContext context(ThreadBudget::take());
    ProcessMemory::reset_peak();
    const double before = resident_bytes();
    for (auto _ : state) {
        paster.paste(context, faces, canvas);
        benchmark::DoNotOptimize(canvas.data);
    }
    report_memory(state, before);
}

} // namespace

BENCHMARK(BM_PlainEnlargement)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(BM_ParsingMask)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(BM_WarpAndBlend)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK_MAIN();
