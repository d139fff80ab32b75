// Stand-in upscale (tiled Lanczos + unsharp mask, as the program runs it) against one plain
// cv::resize with INTER_LANCZOS4 of the same picture at the same scale.

#include "MedianRatioReporter.h"
#include "ModelProfile.h"
#include "TiledUpscaler.h"

#include <opencv2/imgproc.hpp>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// A photo-like 16:9 picture of the given width: smooth noise with some hard shapes.
cv::Mat picture(int width)
{
    const int height = width * 9 / 16;
    cv::Mat m(height, width, CV_8UC3);
    cv::RNG rng(7);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(m, m, cv::Size(0, 0), 3.0);
    cv::rectangle(m, cv::Rect(width / 5, height / 5, width / 3, height / 3), cv::Scalar(240, 30, 30),
                  cv::FILLED);
    cv::circle(m, cv::Point(width * 3 / 4, height / 2), height / 4, cv::Scalar(20, 200, 60), 6);
    return m;
}

// Args: scale, source width. Scale 4 uses realesrgan-x4plus, the others realesr-animevideov3; default tile.
void BM_Standin(benchmark::State& state)
{
    const int scale = static_cast<int>(state.range(0));
    const cv::Mat source = picture(static_cast<int>(state.range(1)));
    const auto profile = ModelProfile::find(scale == 4 ? "realesrgan-x4plus" : "realesr-animevideov3");
    TiledUpscaler::Settings settings;
    settings.scale = scale;
    settings.sharpenAmount = profile->sharpenAmount();
    settings.sharpenSigma = profile->sharpenSigma();
    const TiledUpscaler upscaler(settings);
    for (auto _ : state) {
        cv::Mat out = upscaler.upscale(source);
        benchmark::DoNotOptimize(out.data);
    }
}

void BM_OpenCvLanczos(benchmark::State& state)
{
    const int scale = static_cast<int>(state.range(0));
    const cv::Mat source = picture(static_cast<int>(state.range(1)));
    for (auto _ : state) {
        cv::Mat out;
        cv::resize(source, out, cv::Size(source.cols * scale, source.rows * scale), 0, 0, cv::INTER_LANCZOS4);
        benchmark::DoNotOptimize(out.data);
    }
}

void shapes(benchmark::internal::Benchmark* b)
{
    b->Args({2, 960})->Args({4, 960})->Args({4, 1920})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_Standin)->Apply(shapes);
BENCHMARK(BM_OpenCvLanczos)->Apply(shapes);

} // namespace

int main(int argc, char** argv)
{
    return MedianRatioReporter::run_benchmarks(
        argc, argv,
        {"--benchmark_repetitions=10", "--benchmark_enable_random_interleaving=true",
         "--benchmark_report_aggregates_only=true"},
        "BM_Standin", "BM_OpenCvLanczos");
}
