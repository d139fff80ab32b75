// fma_peak [threads] [seconds]
// The processor's multiply-add peak as this machine runs it: every thread (2 by default) runs independent
// chains of vector multiply-adds on the widest instruction set the processor has (AVX-512, AVX2 with FMA,
// or SSE2's separate multiply and add) for about `seconds` (1 by default). Prints the total in GFLOP/s (two
// per multiply-add and lane), the figure run_bench.py sets the engine's arithmetic rate against. Pin it
// with taskset like the runs it is compared with.
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// Twelve chains: more than latency x pipes on any of these processors, so the pipes never wait.
constexpr int kChains = 12;
constexpr long kRepeats = 1 << 16;

// Each returns a value made from every chain, so that none can be dropped; x stays finite (x -> c / (1 - b)).
__attribute__((target("avx512f"))) float run_avx512(long rounds)
{
    __m512 x[kChains];
    for (int k = 0; k < kChains; ++k)
        x[k] = _mm512_set1_ps(float(k) * 0.01f);
    const __m512 b = _mm512_set1_ps(0.999f), c = _mm512_set1_ps(0.001f);
    for (long r = 0; r < rounds * kRepeats; ++r)
#pragma GCC unroll 16
        for (int k = 0; k < kChains; ++k)
            x[k] = _mm512_fmadd_ps(x[k], b, c);
    float lanes[16];
    __m512 sum = x[0];
    for (int k = 1; k < kChains; ++k)
        sum = _mm512_add_ps(sum, x[k]);
    _mm512_storeu_ps(lanes, sum);
    return lanes[0] + lanes[15];
}

__attribute__((target("avx2,fma"))) float run_avx2(long rounds)
{
    __m256 x[kChains];
    for (int k = 0; k < kChains; ++k)
        x[k] = _mm256_set1_ps(float(k) * 0.01f);
    const __m256 b = _mm256_set1_ps(0.999f), c = _mm256_set1_ps(0.001f);
    for (long r = 0; r < rounds * kRepeats; ++r)
#pragma GCC unroll 16
        for (int k = 0; k < kChains; ++k)
            x[k] = _mm256_fmadd_ps(x[k], b, c);
    float lanes[8];
    __m256 sum = x[0];
    for (int k = 1; k < kChains; ++k)
        sum = _mm256_add_ps(sum, x[k]);
    _mm256_storeu_ps(lanes, sum);
    return lanes[0] + lanes[7];
}

float run_sse2(long rounds)
{
    __m128 x[kChains];
    for (int k = 0; k < kChains; ++k)
        x[k] = _mm_set1_ps(float(k) * 0.01f);
    const __m128 b = _mm_set1_ps(0.999f), c = _mm_set1_ps(0.001f);
    for (long r = 0; r < rounds * kRepeats; ++r)
#pragma GCC unroll 16
        for (int k = 0; k < kChains; ++k)
            x[k] = _mm_add_ps(_mm_mul_ps(x[k], b), c);
    float lanes[4];
    __m128 sum = x[0];
    for (int k = 1; k < kChains; ++k)
        sum = _mm_add_ps(sum, x[k]);
    _mm_storeu_ps(lanes, sum);
    return lanes[0] + lanes[3];
}

struct Kernel
{
    const char* name;
    int lanes;
    float (*run)(long);
};

Kernel widest()
{
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f"))
        return {"AVX-512", 16, run_avx512};
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        return {"AVX2+FMA", 8, run_avx2};
    return {"SSE2", 4, run_sse2};
}

double seconds_of(const Kernel& kernel, long rounds, int threads)
{
    std::atomic<float> sink{0.0f};
    const auto begin = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] { sink = sink + kernel.run(rounds); });
    for (std::thread& w : workers)
        w.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (sink.load() < 0.0f)
        std::printf("impossible\n");
    return seconds;
}

} // namespace

int main(int argc, char** argv)
{
    const int threads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    const double wanted = argc > 2 ? std::max(0.1, std::atof(argv[2])) : 1.0;
    const Kernel kernel = widest();
    // Calibrate the length on a short run (which also wakes the cores up), then take the best of three.
    long rounds = 16;
    const double trial = seconds_of(kernel, rounds, threads);
    rounds = std::max(1L, long(rounds * wanted / 3.0 / std::max(trial, 1e-6)));
    double best = 1e30;
    for (int i = 0; i < 3; ++i)
        best = std::min(best, seconds_of(kernel, rounds, threads));
    // Work of the SSE2 kernel: a multiply and an add, two floating-point operations as a multiply-add.
    const double flops = 2.0 * kernel.lanes * kChains * double(kRepeats) * rounds * threads;
    std::printf("%s, %d threads: peak %.1f GFLOP/s\n", kernel.name, threads, flops / best * 1e-9);
    return 0;
}
