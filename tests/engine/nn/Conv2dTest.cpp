#include "nn/Conv2d.h"
#include "../EngineTestData.h"
#include "nn/conv/ConvParts.h"
#include "runtime/ExecutionContext.h"

#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <vector>

Q_DECLARE_METATYPE(ConvMethod)

// The convolution core: every method against a direct sum written from the definition, on shapes that
// reach the edges of each method (odd sizes, one-pixel maps, several bands, an enlarged input), and the
// work a call adds after the kernel.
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
    void refuses_what_it_cannot_compute_data();
    void refuses_what_it_cannot_compute();
    void work_is_cut_for_the_workers_data();
    void work_is_cut_for_the_workers();
};

namespace {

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
