#include "nn/BatchNorm.h"
#include "nn/MaxPool.h"
#include "nn/NearestSum.h"
#include "tensor/ParameterSet.h"

#include "../EngineTestData.h"

#include <QtTest>

#include <cmath>
#include <limits>

// The detector's own layers against their definitions computed directly: max pooling, the nearest
// enlargement of the pyramid, and a batch norm folded into its convolution.
class DetectorLayersTest : public QObject
{
    Q_OBJECT

private slots:
    void max_pool_data();
    void max_pool();
    void nearest_enlargement_data();
    void nearest_enlargement();
    void folded_batch_norm_equals_convolution_then_norm_data();
    void folded_batch_norm_equals_convolution_then_norm();
};

void DetectorLayersTest::max_pool_data()
{
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("width");
    QTest::addColumn<float>("shift");
    QTest::newRow("even") << 8 << 10 << 0.0f;
    QTest::newRow("odd") << 7 << 9 << 0.0f;
    QTest::newRow("one pixel") << 1 << 1 << 0.0f;
    QTest::newRow("one row") << 1 << 13 << 0.0f;
    // All values negative: a zero padding would win at every border.
    QTest::newRow("negative, odd") << 5 << 11 << -3.0f;
}

void DetectorLayersTest::max_pool()
{
    QFETCH(int, height);
    QFETCH(int, width);
    QFETCH(float, shift);
    FeatureMap input = random_map(3, height, width, 5);
    for (float& v : input.data)
        v += shift;
    const FeatureMap output = max_pool_3x3_stride2(test_context(), input);
    QCOMPARE(output.height, (height + 1) / 2);
    QCOMPARE(output.width, (width + 1) / 2);
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < output.height; ++y)
            for (int x = 0; x < output.width; ++x) {
                float best = -std::numeric_limits<float>::infinity();
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int iy = 2 * y + dy, ix = 2 * x + dx;
                        if (iy >= 0 && iy < height && ix >= 0 && ix < width)
                            best = std::max(best, input.plane(c)[iy * width + ix]);
                    }
                QCOMPARE(output.plane(c)[y * output.width + x], best);
            }
}

void DetectorLayersTest::nearest_enlargement_data()
{
    // The pyramid's sizes: ceil(n / 16) against ceil(n / 32), so twice or twice less one.
    QTest::addColumn<QSize>("coarse");
    QTest::addColumn<QSize>("fine");
    QTest::newRow("twice") << QSize(5, 4) << QSize(10, 8);
    QTest::newRow("twice less one") << QSize(7, 6) << QSize(13, 11);
    QTest::newRow("one to one") << QSize(1, 1) << QSize(1, 1);
    QTest::newRow("one to two") << QSize(1, 3) << QSize(2, 5);
}

void DetectorLayersTest::nearest_enlargement()
{
    QFETCH(QSize, coarse);
    QFETCH(QSize, fine);
    const FeatureMap small = random_map(2, coarse.height(), coarse.width(), 8);
    const FeatureMap before = random_map(2, fine.height(), fine.width(), 9);
    FeatureMap target = before;
    add_nearest_enlargement(test_context(), target, small);
    for (int c = 0; c < 2; ++c)
        for (int y = 0; y < fine.height(); ++y)
            for (int x = 0; x < fine.width(); ++x) {
                // Source index floor(d * n_in / n_out), the same as floor(d / 2) at these sizes.
                const int sy = y * coarse.height() / fine.height(), sx = x * coarse.width() / fine.width();
                QCOMPARE(sy, std::min(y / 2, coarse.height() - 1));
                const float expected =
                    before.plane(c)[y * fine.width() + x] + small.plane(c)[sy * coarse.width() + sx];
                QCOMPARE(target.plane(c)[y * fine.width() + x], expected);
            }
}

void DetectorLayersTest::folded_batch_norm_equals_convolution_then_norm_data()
{
    QTest::addColumn<int>("kernel");
    QTest::addColumn<int>("stride");
    QTest::newRow("1x1") << 1 << 1;
    QTest::newRow("3x3") << 3 << 1;
    QTest::newRow("3x3, stride 2") << 3 << 2;
    QTest::newRow("7x7, stride 2") << 7 << 2;
}

void DetectorLayersTest::folded_batch_norm_equals_convolution_then_norm()
{
    QFETCH(int, kernel);
    QFETCH(int, stride);
    const int in = 5, out = 6;
    const auto parameter = [](const std::string& name, std::vector<std::int64_t> shape,
                              std::vector<float> v) {
        Parameter p;
        p.name = name;
        p.shape = std::move(shape);
        p.values = std::move(v);
        return p;
    };
    const std::vector<float> weight = random_values(std::size_t(out) * in * kernel * kernel, 1);
    const std::vector<float> scale = random_values(out, 2, 0.5f, 2.0f);
    const std::vector<float> shift = random_values(out, 3);
    const std::vector<float> mean = random_values(out, 4, -3.0f, 3.0f);
    const std::vector<float> variance = random_values(out, 5, 0.0f, 4.0f);
    ParameterSet set;
    set.add(parameter("c.weight", {out, in, kernel, kernel}, weight));
    set.add(parameter("n.weight", {out}, scale));
    set.add(parameter("n.bias", {out}, shift));
    set.add(parameter("n.running_mean", {out}, mean));
    set.add(parameter("n.running_var", {out}, variance));
    const Conv2d folded = BatchNorm::fold_into_conv(set, "c", "n", stride, Padding::same(kernel));

    const int height = 9, width = 11;
    const FeatureMap input = random_map(in, height, width, 6);
    const FeatureMap output = folded.forward(test_context(), input);
    const int p = kernel / 2;
    QCOMPARE(output.height, (height + 2 * p - kernel) / stride + 1);
    QCOMPARE(output.width, (width + 2 * p - kernel) / stride + 1);
    for (int o = 0; o < out; ++o)
        for (int y = 0; y < output.height; ++y)
            for (int x = 0; x < output.width; ++x) {
                double sum = 0;
                for (int c = 0; c < in; ++c)
                    for (int ky = 0; ky < kernel; ++ky)
                        for (int kx = 0; kx < kernel; ++kx) {
                            const int iy = y * stride - p + ky, ix = x * stride - p + kx;
                            if (iy >= 0 && iy < height && ix >= 0 && ix < width)
                                sum += double(weight[((o * in + c) * kernel + ky) * kernel + kx]) *
                                       input.plane(c)[iy * width + ix];
                        }
                const double expected =
                    (sum - mean[o]) / std::sqrt(double(variance[o]) + 1e-5) * scale[o] + shift[o];
                const double got = output.plane(o)[y * output.width + x];
                QVERIFY2(
                    std::fabs(got - expected) <= 1e-5 * (1 + std::fabs(expected)),
                    qPrintable(
                        QString("(%1, %2, %3): %4, not %5").arg(o).arg(y).arg(x).arg(got).arg(expected)));
            }
}

QTEST_GUILESS_MAIN(DetectorLayersTest)
#include "DetectorLayersTest.moc"
