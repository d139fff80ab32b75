// face_pipeline_bench construct MODEL DETECTOR PARSER [repetitions]
//     builds the engine (FaceRestorer, clean architecture, x2) from the three files `repetitions` times
//     (5 by default) after one warm-up build, and prints the median seconds per build
// face_pipeline_bench parse PARSER FACE
//     loads the parsing network, parses FACE (512 x 512) once to warm up, then three times timed
// face_pipeline_bench enhance MODEL DETECTOR PARSER PHOTO
//     builds the engine, runs the whole pipeline at x2 on PHOTO once to warm up, then twice timed
// Each prints a line of figures and then "median <seconds> s" and "best <seconds> s" (the runs of parse
// and enhance are few, against a shared machine's interruptions: run_bench.py takes the best). Threads:
// OPENBLAS_NUM_THREADS (else every core this process may use); pin the cores with taskset.
#include "ProcessMemory.h"
#include "checkpoint/CheckpointLoader.h"
#include "face/FaceRestorer.h"
#include "face/FaceTensor.h"
#include "networks/ParseNetwork.h"
#include "runtime/ExecutionContext.h"
#include "runtime/ThreadBudget.h"

#include <cblas.h>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_of(const std::function<void()>& work)
{
    const auto begin = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

void report(const char* what, std::vector<double> seconds)
{
    std::sort(seconds.begin(), seconds.end());
    std::printf("%s: %d threads, runs:", what, openblas_get_num_threads());
    for (double s : seconds)
        std::printf(" %.3f", s);
    std::printf(" s, peak RSS %lld MiB\n", ProcessMemory::status_kib("VmHWM:") / 1024);
    std::printf("median %.4f s\nbest %.4f s\n", seconds[seconds.size() / 2], seconds.front());
}

cv::Mat picture(const char* path)
{
    cv::Mat read = cv::imread(path, cv::IMREAD_COLOR);
    if (read.empty())
        throw std::runtime_error(std::string("cannot read ") + path);
    return read;
}

int usage(const char* program)
{
    std::fprintf(stderr,
                 "usage: %s construct MODEL DETECTOR PARSER [repetitions] | parse PARSER FACE | "
                 "enhance MODEL DETECTOR PARSER PHOTO\n",
                 program);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage(argv[0]);
    const std::string mode = argv[1];
    try {
        if (mode == "construct" && (argc == 5 || argc == 6)) {
            const int repetitions = argc == 6 ? std::max(1, std::atoi(argv[5])) : 5;
            const auto build = [&] {
                FaceRestorer restorer(argv[2], 2, "clean", 2, nullptr, FaceHelperFiles{argv[3], argv[4]});
            };
            const double first = seconds_of(build);
            std::vector<double> seconds;
            for (int r = 0; r < repetitions; ++r)
                seconds.push_back(seconds_of(build));
            std::printf("first build %.3f s (files perhaps not yet in the page cache)\n", first);
            report("construct", seconds);
        } else if (mode == "parse" && argc == 4) {
            ExecutionContext context(ThreadBudget::take());
            const ParseNetwork network(load_checkpoint(argv[2]));
            const FeatureMap face = FaceTensor::from_crop(picture(argv[3]));
            network.classes(context, face);
            std::vector<double> seconds;
            for (int r = 0; r < 3; ++r)
                seconds.push_back(seconds_of([&] { network.classes(context, face); }));
            report("parse", seconds);
        } else if (mode == "enhance" && argc == 6) {
            FaceRestorer restorer(argv[2], 2, "clean", 2, nullptr, FaceHelperFiles{argv[3], argv[4]},
                                  FaceRestorerOptions{false});
            const cv::Mat photo = picture(argv[5]);
            const std::size_t faces = restorer.enhance(photo, false, false, true).restored_faces.size();
            std::printf("%zu faces\n", faces);
            std::vector<double> seconds;
            for (int r = 0; r < 2; ++r)
                seconds.push_back(seconds_of([&] { restorer.enhance(photo, false, false, true); }));
            report("enhance", seconds);
        } else {
            return usage(argv[0]);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
