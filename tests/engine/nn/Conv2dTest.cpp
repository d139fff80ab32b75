#include "nn/Conv2d.h"
#include "../EngineTestData.h"
#include "nn/Resample.h"
#include "nn/simd/ElementwiseKernels.h"
#include "nn/conv/ConvParts.h"
#include "runtime/ExecutionContext.h"

#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

Q_DECLARE_METATYPE(ConvMethod)

// The convolution core: every method against a direct sum written from the definition, on shapes that
// reach the edges of each method (odd sizes, one-pixel maps, several bands, an enlarged input), the work a
// call adds after the kernel, and the convolution in row bands against the whole map's.
class Conv2dTest : public QObject
{
    Q_OBJECT

private slots:
    void matches_the_direct_sum_data();
    void matches_the_direct_sum();
    void every_instruction_set_matches_the_direct_sum_data();
    void every_instruction_set_matches_the_direct_sum();
    void packed_product_matches_the_direct_sum_data();
    void packed_product_matches_the_direct_sum();
    void finishes_every_row_once_data();
    void finishes_every_row_once();
    void winograd_finishes_rows_as_the_row_pass_does_data();
    void winograd_finishes_rows_as_the_row_pass_does();
    void normalises_the_input_as_a_normalised_copy_does_data();
    void normalises_the_input_as_a_normalised_copy_does();
    void winograd_reads_an_enlargement_as_a_stored_one_data();
    void winograd_reads_an_enlargement_as_a_stored_one();
    void refuses_what_it_cannot_compute_data();
    void refuses_what_it_cannot_compute();
    void bands_give_the_whole_maps_values_data();
    void bands_give_the_whole_maps_values();
    void refuses_bands_it_cannot_compute_data();
    void refuses_bands_it_cannot_compute();
    void work_is_cut_for_the_workers_data();
    void work_is_cut_for_the_workers();
};

namespace {

// Values of output not bit for bit those of expected (as long as output).
std::size_t differing_values(const FeatureMap& output, const FeatureMap& expected)
{
    std::size_t differing = 0;
    for (std::size_t i = 0; i < output.data.size(); ++i)
        differing += output.data[i] != expected.data[i];
    return differing;
}

struct Shape
{
    int in = 1, out = 1, height = 1, width = 1, kernel = 3, stride = 1;
    Padding padding = Padding::same(3);
    bool upsample = false;
    bool nearest = false; // the enlargement by nearest neighbour instead of bilinear
};

// out[o][y][x] = bias[o] + sum over c, ky, kx of weight[o][c][ky][kx] * in[c][y*s - top + ky][x*s - left +
// kx].
std::vector<double> direct_sum(const Shape& s, const FeatureMap& input, const std::vector<float>& weight,
                               const std::vector<float>& bias, int& out_h, int& out_w)
{
    const bool enlarged = s.upsample || s.nearest;
    const int in_h = enlarged ? 2 * input.height : input.height;
    const int in_w = enlarged ? 2 * input.width : input.width;
    out_h = (in_h + s.padding.top + s.padding.bottom - s.kernel) / s.stride + 1;
    out_w = (in_w + s.padding.left + s.padding.right - s.kernel) / s.stride + 1;
    std::vector<double> out(std::size_t(s.out) * out_h * out_w);
    for (int o = 0; o < s.out; ++o)
        for (int y = 0; y < out_h; ++y)
            for (int x = 0; x < out_w; ++x) {
                double sum = bias.empty() ? 0.0 : bias[o];
                for (int c = 0; c < s.in; ++c)
                    for (int ky = 0; ky < s.kernel; ++ky)
                        for (int kx = 0; kx < s.kernel; ++kx) {
                            const int iy = y * s.stride - s.padding.top + ky;
                            const int ix = x * s.stride - s.padding.left + kx;
                            if (iy < 0 || iy >= in_h || ix < 0 || ix >= in_w)
                                continue;
                            const double v = s.upsample ? resampled(input, c, iy, ix, 2.0)
                                             : s.nearest
                                                 ? input.plane(c)[std::size_t(iy / 2) * input.width + ix / 2]
                                                 : input.plane(c)[std::size_t(iy) * in_w + ix];
                            sum += weight[((std::size_t(o) * s.in + c) * s.kernel + ky) * s.kernel + kx] * v;
                        }
                out[(std::size_t(o) * out_h + y) * out_w + x] = sum;
            }
    return out;
}

double largest_difference(const FeatureMap& output, const std::vector<double>& expected,
                          double& largest_value)
{
    double difference = 0.0;
    largest_value = 0.0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        difference = std::max(difference, std::abs(output.data[i] - expected[i]));
        largest_value = std::max(largest_value, std::abs(expected[i]));
    }
    return difference;
}

void add_shape_columns()
{
    QTest::addColumn<int>("in");
    QTest::addColumn<int>("out");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("kernel");
    QTest::addColumn<int>("stride");
    QTest::addColumn<QList<int>>("padding");
    QTest::addColumn<bool>("upsample");
    QTest::addColumn<bool>("nearest");
    QTest::addColumn<ConvMethod>("method");
}

Shape fetched_shape()
{
    QFETCH(int, in);
    QFETCH(int, out);
    QFETCH(int, height);
    QFETCH(int, width);
    QFETCH(int, kernel);
    QFETCH(int, stride);
    QFETCH(QList<int>, padding);
    QFETCH(bool, upsample);
    QFETCH(bool, nearest);
    Shape s;
    s.in = in;
    s.out = out;
    s.height = height;
    s.width = width;
    s.kernel = kernel;
    s.stride = stride;
    s.padding = {padding[0], padding[1], padding[2], padding[3]};
    s.upsample = upsample;
    s.nearest = nearest;
    return s;
}

const QList<int> kSame3{1, 1, 1, 1};
const QList<int> kNone{0, 0, 0, 0};

} // namespace

void Conv2dTest::matches_the_direct_sum_data()
{
    add_shape_columns();
    const auto row = [](const char* name, int in, int out, int h, int w, int k, int stride,
                        QList<int> padding, bool upsample, ConvMethod method, bool nearest = false) {
        QTest::newRow(name) << in << out << h << w << k << stride << padding << upsample << nearest << method;
    };
    const ConvMethod unfolded = ConvMethod::unfolded, shifted = ConvMethod::shifted,
                     winograd = ConvMethod::winograd, automatic = ConvMethod::automatic;
    row("unfolded 3x3", 3, 4, 5, 7, 3, 1, kSame3, false, unfolded);
    row("unfolded 5x5", 2, 3, 6, 6, 5, 1, {2, 2, 2, 2}, false, unfolded);
    row("unfolded stride 2, bottom and right padding", 4, 5, 9, 8, 3, 2, {0, 0, 1, 1}, false, unfolded);
    row("unfolded 1x1", 6, 5, 4, 9, 1, 1, kNone, false, unfolded);
    row("unfolded 1x1 enlarged", 3, 2, 3, 5, 1, 1, kNone, true, unfolded);
    row("unfolded 3x3 enlarged", 3, 2, 4, 3, 3, 1, kSame3, true, unfolded);
    row("shifted even", 5, 6, 12, 10, 3, 1, kSame3, false, shifted);
    row("shifted odd, many bands", 7, 3, 37, 11, 3, 1, kSame3, false, shifted);
    row("shifted one row", 2, 2, 1, 6, 3, 1, kSame3, false, shifted);
    row("shifted enlarged", 4, 3, 5, 7, 3, 1, kSame3, true, shifted);
    row("winograd even", 5, 6, 12, 10, 3, 1, kSame3, false, winograd);
    row("winograd odd height and width", 4, 5, 9, 7, 3, 1, kSame3, false, winograd);
    row("winograd one pixel", 3, 2, 1, 1, 3, 1, kSame3, false, winograd);
    row("winograd many bands", 6, 4, 41, 13, 3, 1, kSame3, false, winograd);
    row("winograd enlarged", 4, 3, 5, 7, 3, 1, kSame3, true, winograd);
    row("winograd enlarged by nearest neighbour", 4, 3, 5, 7, 3, 1, kSame3, false, winograd, true);
    row("shifted enlarged by nearest neighbour", 3, 2, 3, 4, 3, 1, kSame3, false, shifted, true);
    row("unfolded enlarged by nearest neighbour", 3, 2, 4, 3, 3, 1, kSame3, false, unfolded, true);
    row("winograd wide channels", 130, 129, 10, 8, 3, 1, kSame3, false, winograd);
    row("winograd several column chunks", 130, 129, 6, 203, 3, 1, kSame3, false, winograd);
    row("automatic small map", 8, 8, 4, 4, 3, 1, kSame3, false, automatic);
    row("automatic narrow", 16, 16, 24, 24, 3, 1, kSame3, false, automatic);
    row("automatic small map, wide", 128, 128, 16, 16, 3, 1, kSame3, false, automatic);
    row("automatic large map", 48, 40, 33, 35, 3, 1, kSame3, false, automatic);
}

void Conv2dTest::matches_the_direct_sum()
{
    const Shape s = fetched_shape();
    QFETCH(ConvMethod, method);
    const FeatureMap input = random_map(s.in, s.height, s.width, 1);
    const std::vector<float> weight = random_values(std::size_t(s.out) * s.in * s.kernel * s.kernel, 2);
    const std::vector<float> bias = random_values(std::size_t(s.out), 3);
    const Conv2d conv(weight, bias, s.out, s.in, s.kernel, s.stride, s.padding);

    ConvCall call;
    call.method = method;
    call.upsample_input = s.upsample;
    call.upsample_input_nearest = s.nearest;
    const FeatureMap output = conv.forward(test_context(), input, call);

    int out_h = 0, out_w = 0;
    const std::vector<double> expected = direct_sum(s, input, weight, bias, out_h, out_w);
    QCOMPARE(output.channels, s.out);
    QCOMPARE(output.height, out_h);
    QCOMPARE(output.width, out_w);
    double largest = 0.0;
    const double difference = largest_difference(output, expected, largest);
    // Float rounding of sums over up to a thousand terms of size one.
    QVERIFY2(difference <= 2e-5 * (1.0 + largest), qPrintable(QString("off by %1").arg(difference)));
}

void Conv2dTest::every_instruction_set_matches_the_direct_sum_data()
{
    add_shape_columns();
    QTest::addColumn<bool>("scaled");
    const auto row = [](const char* name, int in, int out, int h, int w, bool upsample, bool scaled,
                        bool nearest = false) {
        QTest::newRow(name) << in << out << h << w << 3 << 1 << kSame3 << upsample << nearest
                            << ConvMethod::winograd << scaled;
    };
    // Channel counts off the kernel's blocks of 8 and 16, widths off the 4-pixel tiles and the vectors.
    row("one pixel", 1, 1, 1, 1, false, false);
    row("odd channels, odd sizes", 7, 9, 13, 11, false, true);
    row("enlarged", 5, 3, 5, 9, true, true);
    row("enlarged by nearest neighbour", 6, 5, 4, 7, false, false, true);
    row("tiles off the panels", 17, 24, 9, 70, false, false);
    row("rows of half a panel of tiles", 9, 10, 21, 32, false, true);
    row("kernel packed per call", 150, 140, 9, 9, false, true);
    row("several column chunks", 130, 129, 5, 203, false, true);
    row("last chunk of one tile", 130, 129, 3, 194, false, false);
    row("enlarged, several column chunks", 130, 129, 3, 100, true, false);
}

void Conv2dTest::every_instruction_set_matches_the_direct_sum()
{
    const Shape s = fetched_shape();
    QFETCH(bool, scaled);
    const FeatureMap input = random_map(s.in, s.height, s.width, 11);
    std::vector<float> weight = random_values(std::size_t(s.out) * s.in * 9, 12);
    const std::vector<float> bias = random_values(std::size_t(s.out), 13);
    const Conv2d conv(weight, bias, s.out, s.in, 3, 1, s.padding);
    // A modulated convolution's scales, checked against the kernel scaled by hand.
    const std::vector<float> input_scale = random_values(std::size_t(s.in), 14);
    const std::vector<float> output_scale = random_values(std::size_t(s.out), 15);
    if (scaled)
        for (int o = 0; o < s.out; ++o)
            for (int c = 0; c < s.in; ++c)
                for (int t = 0; t < 9; ++t)
                    weight[(std::size_t(o) * s.in + c) * 9 + t] *= input_scale[c] * output_scale[o];
    int out_h = 0, out_w = 0;
    std::vector<double> expected = direct_sum(s, input, weight, {}, out_h, out_w);
    for (int o = 0; o < s.out; ++o)
        for (std::size_t i = 0; i < std::size_t(out_h) * out_w; ++i)
            expected[std::size_t(o) * out_h * out_w + i] += bias[o];

    const std::vector<InstructionSet> sets = available_instruction_sets();
    QVERIFY(!sets.empty() && sets.front() == InstructionSet::sse2);
    for (const InstructionSet set : sets) {
        ConvCall call;
        call.method = ConvMethod::winograd;
        call.instruction_set = set;
        call.upsample_input = s.upsample;
        call.upsample_input_nearest = s.nearest;
        if (scaled) {
            call.input_scale = input_scale.data();
            call.output_scale = output_scale.data();
        }
        const FeatureMap output = conv.forward(test_context(), input, call);
        QCOMPARE(output.height, out_h);
        QCOMPARE(output.width, out_w);
        double largest = 0.0;
        const double difference = largest_difference(output, expected, largest);
        QVERIFY2(difference <= 2e-5 * (1.0 + largest),
                 qPrintable(QString("%1: off by %2").arg(instruction_set_name(set)).arg(difference)));
    }
}

void Conv2dTest::packed_product_matches_the_direct_sum_data()
{
    add_shape_columns();
    QTest::addColumn<bool>("scaled");
    const auto row = [](const char* name, int in, int out, int h, int w, int k, int stride,
                        QList<int> padding, bool scaled) {
        QTest::newRow(name) << in << out << h << w << k << stride << padding << false << false
                            << ConvMethod::packed << scaled;
    };
    // Output channels off the register blocks (4 and 8 rows), pixel counts off the panels (12, 24 and 48)
    // and off the vectors, bands whose last panel is short, taps reaching into the padding on every side.
    row("1x1 one pixel", 1, 1, 1, 1, 1, 1, kNone, false);
    row("1x1 odd channels", 7, 9, 5, 11, 1, 1, kNone, true);
    row("1x1 rows shorter than a panel", 33, 17, 29, 5, 1, 1, kNone, false);
    row("1x1 rows longer than a panel", 20, 70, 7, 53, 1, 1, kNone, true);
    row("1x1 stride 2, odd sizes", 6, 5, 9, 13, 1, 2, kNone, false);
    row("3x3 stride 2, odd sizes", 5, 11, 11, 9, 3, 2, kSame3, true);
    row("3x3 stride 2, bottom and right padding", 4, 5, 10, 8, 3, 2, {0, 0, 1, 1}, false);
    row("3x3 one pixel", 3, 2, 1, 1, 3, 1, kSame3, true);
    row("3x3 map narrower than the kernel's reach", 3, 6, 2, 1, 3, 1, {2, 2, 2, 2}, false);
    row("7x7 stride 2 padding 3", 3, 10, 17, 15, 7, 2, {3, 3, 3, 3}, false);
    row("5x5 uneven padding", 2, 3, 6, 9, 5, 1, {1, 2, 3, 0}, true);
    row("many bands and channel shares", 64, 130, 40, 37, 1, 1, kNone, false);
    row("deep, many bands", 96, 20, 33, 31, 3, 1, kSame3, true);
    row("deep, one short panel", 70, 13, 3, 5, 3, 1, kSame3, false);
}

void Conv2dTest::packed_product_matches_the_direct_sum()
{
    const Shape s = fetched_shape();
    QFETCH(bool, scaled);
    const int taps = s.kernel * s.kernel;
    const FeatureMap input = random_map(s.in, s.height, s.width, 21);
    std::vector<float> weight = random_values(std::size_t(s.out) * s.in * taps, 22);
    const std::vector<float> bias = random_values(std::size_t(s.out), 23);
    const Conv2d conv(weight, bias, s.out, s.in, s.kernel, s.stride, s.padding);
    const std::vector<float> input_scale = random_values(std::size_t(s.in), 24);
    const std::vector<float> output_scale = random_values(std::size_t(s.out), 25);
    if (scaled)
        for (int o = 0; o < s.out; ++o)
            for (int c = 0; c < s.in; ++c)
                for (int t = 0; t < taps; ++t)
                    weight[(std::size_t(o) * s.in + c) * taps + t] *= input_scale[c] * output_scale[o];
    int out_h = 0, out_w = 0;
    std::vector<double> expected = direct_sum(s, input, weight, bias, out_h, out_w);
    // The activation goes in with the results, after the last of the kernel's passes over deep panels.
    for (double& value : expected)
        value = value < 0.0 ? 0.1 * value : value;

    for (const InstructionSet set : available_instruction_sets()) {
        ConvCall call;
        call.method = ConvMethod::packed;
        call.instruction_set = set;
        call.leaky_relu = 0.1f;
        if (scaled) {
            call.input_scale = input_scale.data();
            call.output_scale = output_scale.data();
        }
        const FeatureMap output = conv.forward(test_context(), input, call);
        QCOMPARE(output.channels, s.out);
        QCOMPARE(output.height, out_h);
        QCOMPARE(output.width, out_w);
        double largest = 0.0;
        const double difference = largest_difference(output, expected, largest);
        QVERIFY2(difference <= 2e-5 * (1.0 + largest),
                 qPrintable(QString("%1: off by %2").arg(instruction_set_name(set)).arg(difference)));
    }
}

void Conv2dTest::finishes_every_row_once_data()
{
    QTest::addColumn<ConvMethod>("method");
    QTest::addColumn<int>("kernel");
    QTest::newRow("unfolded") << ConvMethod::unfolded << 3;
    QTest::newRow("pointwise") << ConvMethod::unfolded << 1;
    QTest::newRow("packed") << ConvMethod::packed << 3;
    QTest::newRow("packed pointwise") << ConvMethod::packed << 1;
    QTest::newRow("shifted") << ConvMethod::shifted << 3;
    QTest::newRow("winograd") << ConvMethod::winograd << 3;
}

void Conv2dTest::finishes_every_row_once()
{
    QFETCH(ConvMethod, method);
    QFETCH(int, kernel);
    Shape s;
    s.in = 3;
    s.out = 4;
    s.height = 23;
    s.width = 9;
    s.kernel = kernel;
    s.padding = Padding::same(kernel);
    const FeatureMap input = random_map(s.in, s.height, s.width, 4);
    const std::vector<float> weight = random_values(std::size_t(s.out) * s.in * kernel * kernel, 5);
    const std::vector<float> bias = random_values(std::size_t(s.out), 6);
    const Conv2d conv(weight, bias, s.out, s.in, kernel, 1, s.padding);

    std::vector<std::atomic<int>> calls(std::size_t(s.out) * s.height);
    ConvCall call;
    call.method = method;
    call.leaky_relu = 0.2f;
    // Row work that sees the activated values and leaves a trace of where it ran.
    call.finish_row = [&](int o, int y, float* row) {
        ++calls[std::size_t(o) * s.height + y];
        for (int x = 0; x < s.width; ++x)
            row[x] = row[x] * 2.0f + float(o * 100 + y);
    };
    const FeatureMap output = conv.forward(test_context(), input, call);

    for (const std::atomic<int>& count : calls)
        QCOMPARE(count.load(), 1);
    int out_h = 0, out_w = 0;
    const std::vector<double> sums = direct_sum(s, input, weight, bias, out_h, out_w);
    double difference = 0.0;
    for (int o = 0; o < s.out; ++o)
        for (int y = 0; y < s.height; ++y)
            for (int x = 0; x < s.width; ++x) {
                const std::size_t i = (std::size_t(o) * s.height + y) * s.width + x;
                const double activated = sums[i] < 0.0 ? 0.2 * sums[i] : sums[i];
                difference = std::max(difference, std::abs(output.data[i] - (activated * 2.0 + o * 100 + y)));
            }
    QVERIFY2(difference < 1e-4, qPrintable(QString("off by %1").arg(difference)));
}

void Conv2dTest::winograd_finishes_rows_as_the_row_pass_does_data()
{
    QTest::addColumn<int>("in");
    QTest::addColumn<int>("out");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("scaled");
    QTest::addColumn<bool>("leaky");
    // Partial vectors of tiles, rows past the map's edge, several chunks per row.
    QTest::newRow("one pixel") << 2 << 3 << 1 << 1 << true << true;
    QTest::newRow("odd sizes, bias only") << 5 << 9 << 13 << 11 << false << false;
    QTest::newRow("odd sizes, leaky") << 7 << 4 << 10 << 70 << false << true;
    QTest::newRow("several column chunks") << 130 << 129 << 5 << 203 << true << true;
}

void Conv2dTest::winograd_finishes_rows_as_the_row_pass_does()
{
    QFETCH(int, in);
    QFETCH(int, out);
    QFETCH(int, height);
    QFETCH(int, width);
    QFETCH(bool, scaled);
    QFETCH(bool, leaky);
    const FeatureMap input = random_map(in, height, width, 31);
    const std::vector<float> weight = random_values(std::size_t(out) * in * 9, 32);
    const std::vector<float> bias = random_values(std::size_t(out), 33);
    const std::vector<float> output_scale = random_values(std::size_t(out), 34);
    const Conv2d plain(weight, {}, out, in, 3, 1, Padding::same(3));
    const Conv2d biased(weight, bias, out, in, 3, 1, Padding::same(3));
    const auto trace = [&](int o, int y, float* row) {
        for (int x = 0; x < width; ++x)
            row[x] = row[x] * 0.5f + float(o - y);
    };

    for (const InstructionSet set : available_instruction_sets()) {
        ConvCall bare;
        bare.method = ConvMethod::winograd;
        bare.instruction_set = set;
        FeatureMap expected = plain.forward(test_context(), input, bare);
        const ElementwiseKernels& kernels = elementwise_kernels(set);
        for (int o = 0; o < out; ++o)
            for (int y = 0; y < height; ++y) {
                float* row = expected.plane(o) + std::size_t(y) * width;
                kernels.scale_shift_leaky(row, std::size_t(width), scaled ? output_scale[o] : 1.0f, bias[o],
                                          leaky ? 0.2f : 1.0f);
                trace(o, y, row);
            }

        std::vector<std::atomic<int>> calls(std::size_t(out) * height);
        ConvCall call = bare;
        if (scaled)
            call.output_scale = output_scale.data();
        if (leaky)
            call.leaky_relu = 0.2f;
        call.finish_row = [&](int o, int y, float* row) {
            ++calls[std::size_t(o) * height + y];
            trace(o, y, row);
        };
        const FeatureMap output = biased.forward(test_context(), input, call);
        for (const std::atomic<int>& count : calls)
            QCOMPARE(count.load(), 1);
        const std::size_t differing = differing_values(output, expected);
        QVERIFY2(differing == 0, qPrintable(QString("%1: %2 values differ from the row pass's")
                                                .arg(instruction_set_name(set))
                                                .arg(differing)));
    }
}

void Conv2dTest::normalises_the_input_as_a_normalised_copy_does_data()
{
    QTest::addColumn<int>("in");
    QTest::addColumn<int>("out");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("swish");
    QTest::addColumn<bool>("scaled");
    QTest::addColumn<bool>("nearest");
    QTest::addColumn<ConvMethod>("method");
    const ConvMethod winograd = ConvMethod::winograd;
    // Rows whose ends are not whole vectors, bands and column chunks, the zero padding around them; an
    // enlarged input and another method take the normalised copy.
    QTest::newRow("one pixel") << 2 << 3 << 1 << 1 << true << false << false << winograd;
    QTest::newRow("odd sizes, no swish") << 5 << 9 << 13 << 11 << false << false << false << winograd;
    QTest::newRow("odd sizes, swish, scaled") << 7 << 4 << 10 << 37 << true << true << false << winograd;
    QTest::newRow("many bands") << 6 << 4 << 41 << 13 << true << false << false << winograd;
    QTest::newRow("several column chunks") << 130 << 129 << 5 << 203 << true << false << false << winograd;
    QTest::newRow("enlarged") << 4 << 3 << 5 << 7 << true << false << true << winograd;
    QTest::newRow("packed") << 5 << 6 << 7 << 9 << true << false << false << ConvMethod::packed;
}

void Conv2dTest::normalises_the_input_as_a_normalised_copy_does()
{
    QFETCH(int, in);
    QFETCH(int, out);
    QFETCH(int, height);
    QFETCH(int, width);
    QFETCH(bool, swish);
    QFETCH(bool, scaled);
    QFETCH(bool, nearest);
    QFETCH(ConvMethod, method);
    const FeatureMap input = random_map(in, height, width, 41);
    const Conv2d conv(random_values(std::size_t(out) * in * 9, 42), random_values(std::size_t(out), 43), out,
                      in, 3, 1, Padding::same(3));
    // Means and scales away from 0 and 1, so that a value left as it was, or a zero padding normalised,
    // shows.
    const std::vector<float> mean = random_values(std::size_t(in), 44, -0.5f, 0.5f);
    const std::vector<float> scale = random_values(std::size_t(in), 45, 0.5f, 3.0f);
    const std::vector<float> shift = random_values(std::size_t(in), 46, -1.0f, 1.0f);
    const std::vector<float> input_scale = random_values(std::size_t(in), 47);

    for (const InstructionSet set : available_instruction_sets()) {
        ConvCall plain;
        plain.method = method;
        plain.instruction_set = set;
        plain.upsample_input_nearest = nearest;
        if (scaled)
            plain.input_scale = input_scale.data();
        FeatureMap normalised = input;
        for (int c = 0; c < in; ++c)
            elementwise_kernels(set).normalise(input.plane(c), normalised.plane(c), input.plane_size(),
                                               mean[c], scale[c], shift[c], swish);
        const FeatureMap expected = conv.forward(test_context(), normalised, plain);

        ConvCall call = plain;
        call.normalise_input = {mean.data(), scale.data(), shift.data(), swish};
        const FeatureMap output = conv.forward(test_context(), input, call);
        QCOMPARE(output.data.size(), expected.data.size());
        const std::size_t differing = differing_values(output, expected);
        QVERIFY2(differing == 0, qPrintable(QString("%1: %2 values differ from the normalised copy's")
                                                .arg(instruction_set_name(set))
                                                .arg(differing)));
    }
}

void Conv2dTest::winograd_reads_an_enlargement_as_a_stored_one_data()
{
    QTest::addColumn<int>("in");
    QTest::addColumn<int>("out");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("scaled");
    QTest::addColumn<bool>("bilinear");
    // Rows shorter than the transform's vectors and longer, widths off the vectors (the row's last values
    // are made one by one), bands, several column chunks (whose first columns fall inside a pair).
    for (const bool bilinear : {false, true}) {
        const char* kind = bilinear ? "bilinear" : "nearest";
        QTest::newRow(qPrintable(QString("%1, one pixel").arg(kind)))
            << 2 << 3 << 1 << 1 << false << bilinear;
        QTest::newRow(qPrintable(QString("%1, odd sizes, scaled").arg(kind)))
            << 5 << 4 << 7 << 37 << true << bilinear;
        QTest::newRow(qPrintable(QString("%1, many bands").arg(kind)))
            << 3 << 2 << 21 << 9 << false << bilinear;
        QTest::newRow(qPrintable(QString("%1, several column chunks").arg(kind)))
            << 130 << 129 << 2 << 101 << true << bilinear;
        QTest::newRow(qPrintable(QString("%1, several chunks of whole vectors").arg(kind)))
            << 130 << 129 << 3 << 128 << false << bilinear;
    }
}

void Conv2dTest::winograd_reads_an_enlargement_as_a_stored_one()
{
    QFETCH(int, in);
    QFETCH(int, out);
    QFETCH(int, height);
    QFETCH(int, width);
    QFETCH(bool, scaled);
    QFETCH(bool, bilinear);
    const FeatureMap input = random_map(in, height, width, 51);
    const Conv2d conv(random_values(std::size_t(out) * in * 9, 52), random_values(std::size_t(out), 53), out,
                      in, 3, 1, Padding::same(3));
    const std::vector<float> input_scale = random_values(std::size_t(in), 54);

    for (const InstructionSet set : available_instruction_sets()) {
        // The enlargement stored by the row kernel of the same instruction set.
        FeatureMap enlarged = upsample2_nearest(test_context(), input);
        if (bilinear) {
            std::vector<float> scratch(static_cast<std::size_t>(width));
            for (int c = 0; c < in; ++c)
                for (int y = 0; y < 2 * height; ++y)
                    elementwise_kernels(set).upsample2_row(input.plane(c), height, width, y, scratch.data(),
                                                           enlarged.plane(c) + std::size_t(y) * 2 * width);
        }
        ConvCall stored;
        stored.method = ConvMethod::winograd;
        stored.instruction_set = set;
        if (scaled)
            stored.input_scale = input_scale.data();
        const FeatureMap expected = conv.forward(test_context(), enlarged, stored);
        ConvCall call = stored;
        call.upsample_input = bilinear;
        call.upsample_input_nearest = !bilinear;
        const FeatureMap output = conv.forward(test_context(), input, call);
        QCOMPARE(output.data.size(), expected.data.size());
        const std::size_t differing = differing_values(output, expected);
        QVERIFY2(differing == 0, qPrintable(QString("%1: %2 values differ from the stored enlargement's")
                                                .arg(instruction_set_name(set))
                                                .arg(differing)));
    }
}

void Conv2dTest::refuses_what_it_cannot_compute_data()
{
    QTest::addColumn<ConvMethod>("method");
    QTest::addColumn<int>("kernel");
    QTest::addColumn<int>("stride");
    QTest::addColumn<int>("channels");
    QTest::newRow("shifted 5x5") << ConvMethod::shifted << 5 << 1 << 2;
    QTest::newRow("winograd stride 2") << ConvMethod::winograd << 3 << 2 << 2;
    QTest::newRow("winograd 1x1") << ConvMethod::winograd << 1 << 1 << 2;
    QTest::newRow("input of another width") << ConvMethod::automatic << 3 << 1 << 3;
}

void Conv2dTest::refuses_what_it_cannot_compute()
{
    QFETCH(ConvMethod, method);
    QFETCH(int, kernel);
    QFETCH(int, stride);
    QFETCH(int, channels);
    const Conv2d conv(random_values(std::size_t(2) * 2 * kernel * kernel, 7), {}, 2, 2, kernel, stride,
                      Padding::same(kernel));
    ConvCall call;
    call.method = method;
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                             conv.forward(test_context(), random_map(channels, 8, 8, 8), call));
}

namespace {

} // namespace

void Conv2dTest::bands_give_the_whole_maps_values_data()
{
    QTest::addColumn<int>("in");
    QTest::addColumn<int>("out");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("upsample");
    QTest::addColumn<QList<int>>("bands"); // rows of each band, top to bottom
    QTest::addColumn<int>("part");         // output channels per call, 0: all at once
    QTest::newRow("one tile row each") << 5 << 7 << 24 << 37 << false << QList<int>{4, 4, 4, 4, 4, 4} << 0;
    QTest::newRow("bands of several tile rows") << 9 << 17 << 40 << 70 << false << QList<int>{8, 12, 20} << 0;
    QTest::newRow("a last band off the tiles") << 3 << 5 << 22 << 13 << false << QList<int>{8, 8, 6} << 0;
    QTest::newRow("one band, the whole map") << 4 << 4 << 9 << 9 << false << QList<int>{9} << 0;
    QTest::newRow("enlarged input") << 6 << 5 << 10 << 9 << true << QList<int>{4, 8, 8} << 0;
    QTest::newRow("wide, several column chunks") << 130 << 20 << 12 << 203 << false << QList<int>{4, 8} << 0;
    // Parts on the kernel's blocks of 8 output channels and off them.
    QTest::newRow("channels in parts of 8") << 9 << 17 << 16 << 21 << false << QList<int>{16} << 8;
    QTest::newRow("channels in parts of 5, in bands")
        << 7 << 12 << 20 << 18 << true << QList<int>{8, 12, 20} << 5;
}

void Conv2dTest::bands_give_the_whole_maps_values()
{
    QFETCH(int, in);
    QFETCH(int, out);
    QFETCH(int, height);
    QFETCH(int, width);
    QFETCH(bool, upsample);
    QFETCH(QList<int>, bands);
    QFETCH(int, part);
    const FeatureMap input = random_map(in, height, width, 21);
    const std::vector<float> input_scale = random_values(std::size_t(in), 22);
    const std::vector<float> output_scale = random_values(std::size_t(out), 23);
    const Conv2d conv(random_values(std::size_t(out) * in * 9, 24), random_values(std::size_t(out), 25), out,
                      in, 3, 1, Padding::same(3));
    const int out_h = upsample ? 2 * height : height, out_w = upsample ? 2 * width : width;
    for (const InstructionSet set : available_instruction_sets()) {
        // Everything a call can bring, the row work told the row of the whole map.
        ConvCall call;
        call.instruction_set = set;
        call.upsample_input = upsample;
        call.input_scale = input_scale.data();
        call.output_scale = output_scale.data();
        call.leaky_relu = 0.2f;
        call.finish_row = [](int channel, int y, float* row) { row[0] += float(channel * 1000 + y); };
        ConvCall whole_call = call;
        whole_call.method = ConvMethod::winograd;
        const FeatureMap whole = conv.forward(test_context(), input, whole_call);
        QCOMPARE(whole.height, out_h);

        // Kept one row below the band's end, so that a band written one row too far shows.
        FeatureMap banded(out, out_h + 1, out_w);
        std::fill(banded.data.begin(), banded.data.end(), std::nanf(""));
        const int per_call = part == 0 ? out : part;
        std::vector<float> u(conv.winograd_weights_size(per_call));
        call.winograd_weights = u.data();
        int first = 0;
        for (const int rows : bands) {
            // Only the rows the band's tiles read: one above, and to one past its last tile.
            const int held_first = std::max(0, first - 1);
            const int held_end = std::min(out_h, first + (rows + 3) / 4 * 4 + 1);
            const FeatureMap held = upsample ? input : rows_of(input, held_first, held_end - held_first);
            RowWindow window;
            window.input_first = upsample ? 0 : held_first;
            window.input_rows = held.height;
            window.input_height = height;
            window.output_first = first;
            window.output_rows = rows;
            window.output_offset = first;
            for (int channel = 0; channel < out; channel += per_call) {
                window.output_channel_first = channel;
                window.output_channels = std::min(per_call, out - channel);
                conv.transform_winograd_weights(test_context(), u.data(), channel, window.output_channels);
                conv.forward_rows(test_context(), held, call, window, banded);
            }
            first += rows;
        }
        QCOMPARE(first, out_h);
        for (int c = 0; c < out; ++c) {
            const float* expected = whole.plane(c);
            const float* got = banded.data.data() + std::size_t(c) * banded.plane_size();
            QVERIFY2(std::memcmp(expected, got, sizeof(float) * whole.plane_size()) == 0,
                     qPrintable(QString("%1: channel %2 differs").arg(instruction_set_name(set)).arg(c)));
            QVERIFY(std::isnan(got[whole.plane_size()]));
        }
    }
}

void Conv2dTest::refuses_bands_it_cannot_compute_data()
{
    QTest::addColumn<int>("kernel");
    QTest::addColumn<int>("held_first"); // the input's rows held: [held_first, held_end) of 16
    QTest::addColumn<int>("held_end");
    QTest::addColumn<int>("output_first"); // the band: [output_first, output_end)
    QTest::addColumn<int>("output_end");
    QTest::addColumn<int>("output_height");
    QTest::addColumn<bool>("nearest");
    QTest::addColumn<int>("first_channel"); // of the two
    QTest::addColumn<int>("channels");
    QTest::newRow("1x1 kernel") << 1 << 0 << 16 << 0 << 8 << 16 << false << 0 << -1;
    QTest::newRow("the row above missing") << 3 << 4 << 16 << 4 << 8 << 16 << false << 0 << -1;
    QTest::newRow("the row below missing") << 3 << 0 << 8 << 0 << 8 << 16 << false << 0 << -1;
    QTest::newRow("the last tile's row below missing") << 3 << 0 << 7 << 0 << 6 << 16 << false << 0 << -1;
    QTest::newRow("past the whole map") << 3 << 0 << 16 << 12 << 20 << 20 << false << 0 << -1;
    QTest::newRow("no room in the output") << 3 << 0 << 16 << 8 << 16 << 12 << false << 0 << -1;
    QTest::newRow("enlarged by nearest neighbour") << 3 << 0 << 16 << 0 << 8 << 32 << true << 0 << -1;
    QTest::newRow("channels past the last") << 3 << 0 << 16 << 0 << 8 << 16 << false << 1 << 2;
    // The weights of just those channels cannot be the whole kernel's, transformed by the call.
    QTest::newRow("channels without their weights") << 3 << 0 << 16 << 0 << 8 << 16 << false << 0 << 1;
}

void Conv2dTest::refuses_bands_it_cannot_compute()
{
    QFETCH(int, kernel);
    QFETCH(int, held_first);
    QFETCH(int, held_end);
    QFETCH(int, output_first);
    QFETCH(int, output_end);
    QFETCH(int, output_height);
    QFETCH(bool, nearest);
    QFETCH(int, first_channel);
    QFETCH(int, channels);
    const Conv2d conv(random_values(std::size_t(2) * 2 * kernel * kernel, 7), {}, 2, 2, kernel, 1,
                      Padding::same(kernel));
    const FeatureMap input = random_map(2, held_end - held_first, 8, 8);
    ConvCall call;
    call.upsample_input_nearest = nearest;
    RowWindow window;
    window.input_first = held_first;
    window.input_rows = input.height;
    window.input_height = 16;
    window.output_first = output_first;
    window.output_rows = output_end - output_first;
    window.output_offset = output_first;
    window.output_channel_first = first_channel;
    window.output_channels = channels;
    FeatureMap output(2, output_height, nearest ? 16 : 8);
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                             conv.forward_rows(test_context(), input, call, window, output));
    // The same band with every row it reads and room for it is computed.
    if (kernel == 3 && !nearest) {
        const FeatureMap whole = random_map(2, 16, 8, 8);
        RowWindow fitting = window;
        fitting.input_first = 0;
        fitting.input_rows = 16;
        fitting.output_first = std::min(output_first, 8);
        fitting.output_rows = 8;
        fitting.output_offset = 0;
        fitting.output_channel_first = 0;
        fitting.output_channels = -1;
        conv.forward_rows(test_context(), whole, call, fitting, output);
    }
}

void Conv2dTest::work_is_cut_for_the_workers_data()
{
    QTest::addColumn<int>("workers");
    QTest::addColumn<int>("budget_rows");
    QTest::addColumn<int>("total");
    QTest::addColumn<int>("blocks");
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("shares");
    QTest::newRow("one worker, one band") << 1 << 14 << 10 << 4 << 10 << 1;
    QTest::newRow("one worker, bands of the budget") << 1 << 3 << 10 << 4 << 3 << 1;
    QTest::newRow("bands enough for two each") << 2 << 3 << 16 << 32 << 3 << 1;
    QTest::newRow("one band, its blocks shared") << 2 << 24 << 8 << 64 << 8 << 4;
    QTest::newRow("two bands alike, shared in two") << 2 << 6 << 8 << 32 << 4 << 2;
    QTest::newRow("too few blocks: more bands") << 3 << 14 << 10 << 4 << 5 << 4;
    QTest::newRow("one block: bands only") << 2 << 10 << 10 << 1 << 3 << 1;
    QTest::newRow("one row") << 2 << 5 << 1 << 1 << 1 << 1;
}

void Conv2dTest::work_is_cut_for_the_workers()
{
    QFETCH(int, workers);
    QFETCH(int, budget_rows);
    QFETCH(int, total);
    QFETCH(int, blocks);
    QFETCH(int, rows);
    QFETCH(int, shares);
    const ExecutionContext context(workers);
    const WorkSplit split = split_work(context, budget_rows, total, blocks);
    QCOMPARE(split.rows, rows);
    QCOMPARE(split.shares, shares);
    QCOMPARE(split.bands, band_count(total, rows));
    QVERIFY(split.rows <= std::max(1, budget_rows));
    // The shares cover the blocks once, in order, none empty.
    QCOMPARE(split.first_block(0, blocks), 0);
    QCOMPARE(split.first_block(split.shares, blocks), blocks);
    for (int share = 0; share < split.shares; ++share)
        QVERIFY(split.first_block(share, blocks) < split.first_block(share + 1, blocks));
}

QTEST_APPLESS_MAIN(Conv2dTest)
#include "Conv2dTest.moc"
