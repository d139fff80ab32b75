// Pasting one restored face back into a large picture, against the plain enlargement it is pasted on:
// a 2496 x 2496 picture that is one face (a photographed face enlarged to that size) at x4, the case whose
// mask once took minutes and gigabytes. Reports time and the peak resident memory each step adds.
#include "ProcessMemory.h"
#include "face/FaceAligner.h"
#include "face/FaceDetector.h"
#include "face/FacePaster.h"
#include "face/SoftFaceMask.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <stdexcept>

namespace {

constexpr int upscale = 4;

struct Scene
{
    cv::Mat picture;
    cv::Mat to_crop;
    cv::Mat face;
};

// messi5.jpg's face (about 37 pixels wide) and its surroundings, enlarged to 2496 x 2496.
const Scene& scene()
{
    static const Scene built = [] {
        const cv::Mat photo = cv::imread(QUORVEL_TEST_DATA_DIR "/photos/messi5.jpg", cv::IMREAD_COLOR);
        if (photo.empty())
            throw std::runtime_error("sample photograph missing (tests/data/photos)");
        Scene s;
        cv::resize(photo(cv::Rect(205, 73, 80, 80)), s.picture, cv::Size(2496, 2496), 0, 0, cv::INTER_CUBIC);
        FaceDetector detector(FaceDetector::find_landmark_model(FaceDetector::landmark_model_folders()));
        const std::vector<FaceLandmarks> faces = detector.detect(s.picture);
        if (faces.size() != 1)
            throw std::runtime_error("expected one face in the enlarged photograph");
        s.to_crop = FaceAligner::picture_to_crop(faces.front());
        // The crop stands in for the restored face: the network's cost is not what is measured here.
        s.face = FaceAligner::crop(s.picture, s.to_crop);
        return s;
    }();
    return built;
}

// The process's peak resident memory and its resident memory now, in bytes.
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

// Mask and blend only, onto an enlargement made beforehand.
void BM_MaskAndPaste(benchmark::State& state)
{
    const Scene& s = scene();
    const FacePaster paster(upscale);
    const cv::Mat enlarged = paster.enlarge(s.picture);
    cv::Mat canvas = enlarged.clone();
    ProcessMemory::reset_peak();
    const double before = resident_bytes();
    for (auto _ : state) {
        paster.paste(s.face, s.to_crop, canvas);
        benchmark::DoNotOptimize(canvas.data);
    }
    report_memory(state, before);
    const SoftFaceMask mask(paster.crop_to_canvas(s.to_crop), upscale, canvas.size());
    state.counters["region_Mpx"] = mask.canvas_region().area() / 1e6;
    state.counters["grid_scale"] = mask.grid_scale();
}

// The mask alone.
void BM_Mask(benchmark::State& state)
{
    const Scene& s = scene();
    const FacePaster paster(upscale);
    const cv::Size canvas = paster.canvas_size(s.picture.size());
    const cv::Matx23d to_canvas = paster.crop_to_canvas(s.to_crop);
    for (auto _ : state) {
        SoftFaceMask mask(to_canvas, upscale, canvas);
        benchmark::DoNotOptimize(mask.edge());
    }
}

} // namespace

BENCHMARK(BM_PlainEnlargement)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(BM_MaskAndPaste)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(BM_Mask)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK_MAIN();
