#include "../EngineTestData.h"
#include "nn/simd/ElementwiseKernels.h"

#include <QtTest>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

// The element-wise kernels of every instruction set this processor has, against the mathematics in double,
// on counts that end inside a vector so that the last part's path is taken too.
class ElementwiseKernelsTest : public QObject
{
    Q_OBJECT

private slots:
    void swish_follows_the_exact_function_data();
    void swish_follows_the_exact_function();
    void swish_keeps_nan_and_infinities();
    void moments_data();
    void moments();
    void row_operations_data();
    void row_operations();
    void upsample_row_data();
    void upsample_row();
};

namespace {

QString failure(const ElementwiseKernels& kernels, std::size_t at, double got, double want)
{
    return QString("%1: value %2 is %3, not %4")
        .arg(kernels.name)
        .arg(at)
        .arg(got, 0, 'g', 10)
        .arg(want, 0, 'g', 10);
}

} // namespace

void ElementwiseKernelsTest::swish_follows_the_exact_function_data()
{
    QTest::addColumn<float>("low");
    QTest::addColumn<float>("high");
    QTest::newRow("around zero") << -4.0f << 4.0f;
    QTest::newRow("activations") << -30.0f << 30.0f;
    QTest::newRow("towards exp's clamps") << -100.0f << 100.0f;
}

void ElementwiseKernelsTest::swish_follows_the_exact_function()
{
    QFETCH(float, low);
    QFETCH(float, high);
    // 20001 values: not a whole number of vectors of any set.
    std::vector<float> x(20001);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = low + (high - low) * float(i) / float(x.size() - 1);
    for (const InstructionSet set : available_instruction_sets()) {
        const ElementwiseKernels& kernels = elementwise_kernels(set);
        std::vector<float> y(x.size());
        kernels.normalise(x.data(), y.data(), x.size(), 0.0f, 1.0f, 0.0f, true);
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double want = double(x[i]) / (1.0 + std::exp(-double(x[i])));
            // A few float rounding steps; below exp's clamp the result is any tiny number.
            QVERIFY2(std::abs(y[i] - want) <= 1e-6 * std::abs(want) + 1e-30,
                     qPrintable(failure(kernels, i, y[i], want)));
        }
    }
}

void ElementwiseKernelsTest::swish_keeps_nan_and_infinities()
{
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> x = {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 1e30f, -1e30f, 0.0f};
    for (const InstructionSet set : available_instruction_sets()) {
        const ElementwiseKernels& kernels = elementwise_kernels(set);
        std::vector<float> y(x.size());
        kernels.normalise(x.data(), y.data(), x.size(), 0.0f, 1.0f, 0.0f, true);
        QVERIFY2(std::isnan(y[0]), kernels.name);
        QCOMPARE(y[1], inf);
        // -inf * sigmoid(-inf) has no value; what matters is that it is no finite number posing as one.
        QVERIFY2(!std::isfinite(y[2]), kernels.name);
        QCOMPARE(y[3], 1e30f);
        QVERIFY2(y[4] <= 0.0f && y[4] > -1e-6f, kernels.name);
        QCOMPARE(y[5], 0.0f);
    }
}

void ElementwiseKernelsTest::moments_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<float>("centre");
    QTest::addColumn<float>("spread");
    QTest::newRow("one value") << 1 << 3.0f << 1.0f;
    QTest::newRow("part of a vector") << 5 << -1.0f << 2.0f;
    QTest::newRow("vectors and a part") << 1001 << 0.5f << 3.0f;
    QTest::newRow("a whole block") << int(ElementwiseKernels::kMomentBlock) << 0.0f << 1.0f;
    QTest::newRow("mean far above the spread") << 1777 << 1000.0f << 0.01f;
    QTest::newRow("no spread at all") << 300 << 7.25f << 0.0f;
}

void ElementwiseKernelsTest::moments()
{
    QFETCH(int, count);
    QFETCH(float, centre);
    QFETCH(float, spread);
    const std::vector<float> values = normal_values(std::size_t(count), centre, spread, 5);
    double mean = 0.0, squares = 0.0;
    for (float v : values)
        mean += v;
    mean /= count;
    for (float v : values)
        squares += (v - mean) * (v - mean);
    for (const InstructionSet set : available_instruction_sets()) {
        const ElementwiseKernels& kernels = elementwise_kernels(set);
        const ElementwiseKernels::Moments got = kernels.moments(values.data(), values.size());
        // Float sums of deviations: off by rounding steps of the spread and of the mean itself.
        const double deviation = std::sqrt(squares / count);
        QVERIFY2(std::abs(got.mean - mean) <= 1e-6 * deviation + 1e-7 * std::abs(mean),
                 qPrintable(failure(kernels, 0, got.mean, mean)));
        // Relative to the spread, not to the mean: what the variance of a group norm needs.
        QVERIFY2(std::abs(got.squared_deviation - squares) <= 1e-5 * squares + 1e-12,
                 qPrintable(failure(kernels, 1, got.squared_deviation, squares)));
    }
}

void ElementwiseKernelsTest::row_operations_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("none") << 0;
    QTest::newRow("part of a vector") << 3;
    QTest::newRow("vectors and a part") << 53;
}

void ElementwiseKernelsTest::row_operations()
{
    QFETCH(int, count);
    const std::size_t n = std::size_t(count);
    const std::vector<float> values = normal_values(n, 0.0f, 2.0f, 7);
    const std::vector<float> other = normal_values(n, 1.0f, 1.0f, 8);
    const std::vector<float> factor = normal_values(n, 0.0f, 1.5f, 9);
    const float scale = 1.7f, shift = -0.4f, slope = 0.2f;
    for (const InstructionSet set : available_instruction_sets()) {
        const ElementwiseKernels& kernels = elementwise_kernels(set);
        std::vector<float> leaky = values, sum = values, modulated = values;
        // A sentinel past the end: the last part must not write beyond the count.
        leaky.push_back(99.0f);
        kernels.scale_shift_leaky(leaky.data(), n, scale, shift, slope);
        kernels.add(sum.data(), other.data(), n);
        kernels.multiply_add(modulated.data(), factor.data(), other.data(), n);
        QCOMPARE(leaky.back(), 99.0f);
        for (std::size_t i = 0; i < n; ++i) {
            const double v = double(values[i]) * scale + shift;
            const double want_leaky = v < 0.0 ? v * slope : v;
            QVERIFY2(std::abs(leaky[i] - want_leaky) <= 1e-6,
                     qPrintable(failure(kernels, i, leaky[i], want_leaky)));
            QVERIFY2(std::abs(sum[i] - (double(values[i]) + other[i])) <= 1e-6,
                     qPrintable(failure(kernels, i, sum[i], double(values[i]) + other[i])));
            const double want_modulated = double(values[i]) * factor[i] + other[i];
            QVERIFY2(std::abs(modulated[i] - want_modulated) <= 1e-6,
                     qPrintable(failure(kernels, i, modulated[i], want_modulated)));
        }
    }
}

void ElementwiseKernelsTest::upsample_row_data()
{
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("width");
    QTest::newRow("one pixel") << 1 << 1;
    QTest::newRow("one row, two columns") << 1 << 2;
    QTest::newRow("vectors and a part") << 3 << 37;
    QTest::newRow("exactly two vectors and one") << 4 << 33;
}

void ElementwiseKernelsTest::upsample_row()
{
    QFETCH(int, height);
    QFETCH(int, width);
    const std::vector<float> plane = normal_values(std::size_t(height) * width, 0.0f, 1.0f, 3);
    // Bilinear with half-pixel centres from its definition: source (d + 0.5) / 2 - 0.5, clamped.
    const auto source = [](int d, int size, int& low, int& high, double& t) {
        const double s = std::clamp((d + 0.5) / 2.0 - 0.5, 0.0, double(size - 1));
        low = int(std::floor(s));
        high = std::min(low + 1, size - 1);
        t = s - low;
    };
    for (const InstructionSet set : available_instruction_sets()) {
        const ElementwiseKernels& kernels = elementwise_kernels(set);
        std::vector<float> scratch(static_cast<std::size_t>(width));
        std::vector<float> row(std::size_t(2) * width + 1, 99.0f);
        for (int y = 0; y < 2 * height; ++y) {
            kernels.upsample2_row(plane.data(), height, width, y, scratch.data(), row.data());
            QCOMPARE(row.back(), 99.0f);
            int y0, y1;
            double ty;
            source(y, height, y0, y1, ty);
            for (int x = 0; x < 2 * width; ++x) {
                int x0, x1;
                double tx;
                source(x, width, x0, x1, tx);
                const auto at = [&](int sy, int sx) { return double(plane[std::size_t(sy) * width + sx]); };
                const double want = (1 - ty) * ((1 - tx) * at(y0, x0) + tx * at(y0, x1)) +
                                    ty * ((1 - tx) * at(y1, x0) + tx * at(y1, x1));
                QVERIFY2(
                    std::abs(row[std::size_t(x)] - want) <= 1e-6,
                    qPrintable(failure(kernels, std::size_t(y) * 2 * width + x, row[std::size_t(x)], want)));
            }
        }
    }
}

QTEST_APPLESS_MAIN(ElementwiseKernelsTest)
#include "ElementwiseKernelsTest.moc"
