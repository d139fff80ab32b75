// face_network_bench <weights.pth> <arch> [repetitions]
// Loads the checkpoint, restores one face once to warm up, then `repetitions` times (3 by default), and
// prints the median seconds per restore, the median processor time of the process per restore (every
// thread's), and the multiply-adds the convolutions executed per restore. No noise, so every run does the
// same work. The face is a fixed
// smooth pattern: the network's speed does not depend on what the face shows. Threads: OPENBLAS_NUM_THREADS
// (else every core this process may run on); pin the cores with taskset. Also the median of the minor page
// faults per restore (the system mapping in and zeroing pages for the maps).
#include "ProcessMemory.h"
#include "checkpoint/CheckpointLoader.h"
#include "networks/FaceNetwork.h"
#include "runtime/ArithmeticCount.h"
#include "runtime/ExecutionContext.h"
#include "runtime/ThreadBudget.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

FeatureMap pattern_face(int size)
{
    FeatureMap face(3, size, size);
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
                face.plane(c)[std::size_t(y) * size + x] = float(std::sin(0.05 * x + 0.07 * y + c) * 0.8);
    return face;
}

// Processor time of the whole process so far, every thread's.
double cpu_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + 1e-9 * double(now.tv_nsec);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: %s <weights.pth> <arch> [repetitions]\n", argv[0]);
        return 2;
    }
    const int repetitions = argc == 4 ? std::max(1, std::atoi(argv[3])) : 3;
    try {
        using Clock = std::chrono::steady_clock;
        ExecutionContext context(ThreadBudget::take());
        const auto started = Clock::now();
        FaceNetworkOptions options;
        options.noise = false;
        const std::unique_ptr<FaceNetwork> network =
            make_face_network(argv[2], load_checkpoint(argv[1]), options);
        const double load_seconds = std::chrono::duration<double>(Clock::now() - started).count();
        const FeatureMap face = pattern_face(512);

        network->restore(context, face, {});
        std::vector<double> seconds, cpu, faults;
        const std::uint64_t counted = ArithmeticCount::multiply_adds();
        for (int r = 0; r < repetitions; ++r) {
            const auto begin = Clock::now();
            const double cpu_begin = cpu_seconds();
            const long long faults_begin = ProcessMemory::minor_page_faults();
            network->restore(context, face, {});
            faults.push_back(double(ProcessMemory::minor_page_faults() - faults_begin));
            cpu.push_back(cpu_seconds() - cpu_begin);
            seconds.push_back(std::chrono::duration<double>(Clock::now() - begin).count());
        }
        const double multiply_adds = double(ArithmeticCount::multiply_adds() - counted) / repetitions;
        std::printf("%s: load %.2f s, %d threads, runs:", argv[2], load_seconds, context.workers());
        for (double s : seconds)
            std::printf(" %.3f", s);
        std::printf(" s, peak RSS %lld MiB\n", ProcessMemory::status_kib("VmHWM:") / 1024);
        std::printf("cpu %.3f s\n", median(cpu));
        std::printf("multiply-adds %.3f G\n", multiply_adds * 1e-9);
        std::printf("page faults %.0f per restore\n", median(faults));
        std::printf("median %.3f s\n", median(seconds));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
