// The convolution shapes that dominate the clean network's run (3x3, 32 to 512 channels, 16 to 512 pixels,
// some on a 2x enlarged input), each by every method that can compute it: the figures behind the choice
// Conv2d makes for "automatic". Methods: 1 unfolded, 2 shifted, 3 Winograd F(4x4, 3x3), 4 packed; isa: 0
// SSE2, 1 AVX2, 2 AVX-512 (the widest the processor has, and Winograd on each narrower one). Run pinned like
// the network benchmark, e.g.
//   OPENBLAS_NUM_THREADS=2 taskset -c 0,1 bench/face_networks/convolution_bench
#include "nn/Conv2d.h"
#include "nn/conv/simd/WinogradKernels.h"
#include "runtime/ExecutionContext.h"
#include "runtime/ThreadBudget.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

std::vector<float> random_values(std::size_t count, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<float> value(0.0f, 1.0f);
    std::vector<float> values(count);
    for (float& v : values)
        v = value(random);
    return values;
}

// Arguments: input channels, output channels, input size, enlarged input (0/1), method, and the
// instruction set of the engine's own kernels (InstructionSet; skipped where the processor lacks it).
void convolution(benchmark::State& state)
{
    const InstructionSet set = InstructionSet(state.range(5));
    if (!instruction_set_available(set)) {
        state.SkipWithError("this processor lacks the instruction set");
        return;
    }
    const int in = int(state.range(0)), out = int(state.range(1)), size = int(state.range(2));
    const bool upsample = state.range(3) != 0;
    ConvCall call;
    call.method = ConvMethod(state.range(4));
    call.instruction_set = set;
    call.upsample_input = upsample;
    call.leaky_relu = 0.2f;
    FeatureMap input(in, size, size);
    const std::vector<float> values = random_values(input.data.size(), 1);
    input.data.assign(values.begin(), values.end());
    std::vector<float> weight = random_values(std::size_t(out) * in * 9, 2);
    for (float& w : weight)
        w *= 0.05f;
    const Conv2d conv(weight, random_values(std::size_t(out), 3), out, in, 3, 1, Padding::same(3));
    ExecutionContext context(ThreadBudget::take());
    for (auto _ : state) {
        FeatureMap output = conv.forward(context, input, call);
        benchmark::DoNotOptimize(output.data.data());
    }
    const double pixels = double(size) * size * (upsample ? 4 : 1);
    state.counters["GFLOP/s"] = benchmark::Counter(
        2.0 * out * in * 9 * pixels * double(state.iterations()) * 1e-9, benchmark::Counter::kIsRate);
}

void shapes(benchmark::internal::Benchmark* b)
{
    // (in, out, size, enlarged): the network's layers of most work, from the 512 face down.
    const int layers[][4] = {{64, 32, 256, 1},
                             {32, 32, 512, 0},
                             {128, 64, 256, 1},
                             {64, 64, 512, 0},
                             {64, 64, 256, 0},
                             {128, 64, 128, 1},
                             {128, 128, 128, 0},
                             {256, 128, 128, 1},
                             {128, 128, 256, 0},
                             {256, 128, 64, 1},
                             {256, 256, 64, 0},
                             {512, 256, 64, 1},
                             {256, 256, 128, 0},
                             {512, 512, 32, 1},
                             {512, 512, 64, 0},
                             {256, 256, 32, 0},
                             // The narrowest maps Winograd takes (16 tiles): RestoreFormer's lowest level.
                             {512, 512, 16, 0},
                             {512, 512, 8, 1}};
    const int best = int(best_instruction_set());
    for (const auto& l : layers) {
        for (const ConvMethod m : {ConvMethod::unfolded, ConvMethod::shifted, ConvMethod::winograd})
            b->Args({l[0], l[1], l[2], l[3], int(m), best});
        // Winograd's kernels on the narrower instruction sets too.
        for (int set = 0; set < best; ++set)
            b->Args({l[0], l[1], l[2], l[3], int(ConvMethod::winograd), set});
    }
    b->ArgNames({"in", "out", "size", "up", "method", "isa"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(convolution)->Apply(shapes);

// Winograd's product kernel alone, on one position's operands as a chunk of the convolution lays them out:
// executed multiply-adds per second, to set against fma_peak. Arguments: input channels, output channels,
// tiles, instruction set.
void winograd_products(benchmark::State& state)
{
    const InstructionSet set = InstructionSet(state.range(3));
    if (!instruction_set_available(set)) {
        state.SkipWithError("this processor lacks the instruction set");
        return;
    }
    const WinogradKernels& kernels = winograd_kernels(set);
    const int in = int(state.range(0)), out = int(state.range(1)), tiles = int(state.range(2));
    const int blocks = (out + WinogradKernels::kOutBlock - 1) / WinogradKernels::kOutBlock;
    const int panels = (tiles + WinogradKernels::kPanelWidth - 1) / WinogradKernels::kPanelWidth;
    const std::size_t ldm = std::size_t(panels) * WinogradKernels::kPanelWidth;
    const std::vector<float> u = random_values(std::size_t(blocks) * WinogradKernels::kOutBlock * in, 4);
    const std::vector<float> v = random_values(ldm * in, 5);
    std::vector<float> m(std::size_t(blocks) * WinogradKernels::kOutBlock * ldm);
    for (auto _ : state) {
        kernels.products(u.data(), v.data(), in, blocks, panels, m.data(), ldm);
        benchmark::DoNotOptimize(m.data());
        benchmark::ClobberMemory();
    }
    state.counters["GFLOP/s"] = benchmark::Counter(2.0 * blocks * WinogradKernels::kOutBlock * in *
                                                       double(ldm) * double(state.iterations()) * 1e-9,
                                                   benchmark::Counter::kIsRate);
}

void product_shapes(benchmark::internal::Benchmark* b)
{
    // The chunk widths the networks' layers run with.
    const int best = int(best_instruction_set());
    for (const int channels : {64, 128, 256, 512})
        for (const int tiles : {16, 32, 48, 64, 96, 128})
            b->Args({channels, channels, tiles, best});
    // The narrower instruction sets' kernels on two of them.
    for (int set = 0; set < best; ++set)
        for (const int channels : {64, 256})
            b->Args({channels, channels, 64, set});
    b->ArgNames({"in", "out", "tiles", "isa"})->UseRealTime();
}

BENCHMARK(winograd_products)->Apply(product_shapes);

// Arguments: input channels, output channels, input height and width, kernel, stride, method (1 unfolded
// through the BLAS, 4 the engine's packed product), instruction set of the packed product.
void unfolded_convolution(benchmark::State& state)
{
    const InstructionSet set = InstructionSet(state.range(7));
    if (!instruction_set_available(set)) {
        state.SkipWithError("this processor lacks the instruction set");
        return;
    }
    const int in = int(state.range(0)), out = int(state.range(1)), height = int(state.range(2)),
              width = int(state.range(3)), kernel = int(state.range(4)), stride = int(state.range(5));
    ConvCall call;
    call.method = ConvMethod(state.range(6));
    call.instruction_set = set;
    FeatureMap input(in, height, width);
    const std::vector<float> values = random_values(input.data.size(), 1);
    input.data.assign(values.begin(), values.end());
    std::vector<float> weight = random_values(std::size_t(out) * in * kernel * kernel, 2);
    for (float& w : weight)
        w *= 0.05f;
    const Conv2d conv(weight, random_values(std::size_t(out), 3), out, in, kernel, stride,
                      Padding::same(kernel));
    ExecutionContext context(ThreadBudget::take());
    double pixels = 0.0;
    for (auto _ : state) {
        FeatureMap output = conv.forward(context, input, call);
        pixels = double(output.height) * output.width;
        benchmark::DoNotOptimize(output.data.data());
    }
    state.counters["GFLOP/s"] =
        benchmark::Counter(2.0 * out * in * kernel * kernel * pixels * double(state.iterations()) * 1e-9,
                           benchmark::Counter::kIsRate);
}

void unfolded_shapes(benchmark::internal::Benchmark* b)
{
    // (in, out, height, width, kernel, stride): the detector's on a 1280x800 picture (first layer, the
    // bottlenecks' 1x1 and stride-2 layers, the pyramid's 1x1), RestoreFormer's downsampling and
    // shortcuts, the parser's stride-2 layers, the small maps the clean network leaves off Winograd,
    // RestoreFormer's lowest level (3x3 and the attention's 1x1).
    const int layers[][6] = {
        {3, 64, 800, 1280, 7, 2},   {64, 64, 200, 320, 1, 1},   {64, 256, 200, 320, 1, 1},
        {256, 64, 200, 320, 1, 1},  {256, 128, 200, 320, 1, 1}, {128, 128, 200, 320, 3, 2},
        {512, 128, 100, 160, 1, 1}, {128, 512, 100, 160, 1, 1}, {256, 512, 200, 320, 1, 2},
        {1024, 256, 50, 80, 1, 1},  {2048, 512, 25, 40, 1, 1},  {2048, 256, 25, 40, 1, 1},
        {128, 128, 512, 512, 3, 2}, {256, 256, 128, 128, 3, 2}, {128, 256, 128, 128, 1, 1},
        {512, 512, 32, 32, 3, 2},   {64, 128, 128, 128, 3, 2},  {256, 512, 32, 32, 3, 2},
        {512, 512, 8, 8, 3, 1},     {512, 512, 4, 4, 3, 1},     {64, 64, 64, 64, 3, 1},
        {512, 512, 16, 16, 3, 1},   {512, 512, 16, 16, 1, 1}};
    const int best = int(best_instruction_set());
    for (const auto& l : layers) {
        b->Args({l[0], l[1], l[2], l[3], l[4], l[5], int(ConvMethod::unfolded), best});
        for (int set = 0; set <= best; ++set)
            b->Args({l[0], l[1], l[2], l[3], l[4], l[5], int(ConvMethod::packed), set});
    }
    b->ArgNames({"in", "out", "h", "w", "k", "s", "method", "isa"})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

BENCHMARK(unfolded_convolution)->Apply(unfolded_shapes);

} // namespace

BENCHMARK_MAIN();
