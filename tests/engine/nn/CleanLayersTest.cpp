#include "../EngineTestData.h"
#include "tensor/ParameterSet.h"
#include "nn/ModulatedConv.h"
#include "nn/NormalNoise.h"
#include "nn/Resample.h"

#include <QtTest>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

// The clean network's own layers, each against its definition: the resampling, the modulated
// convolution with and without demodulation, and the noise generator.
class CleanLayersTest : public QObject
{
    Q_OBJECT

private slots:
    void resamples_as_defined_data();
    void resamples_as_defined();
    void refuses_to_halve_odd_sizes();
    void modulates_as_defined_data();
    void modulates_as_defined();
    void noise_is_standard_normal();
    void noise_follows_its_seed();
    void noise_seed_follows_the_face();
};

namespace {

Parameter parameter(const std::string& name, std::vector<std::int64_t> shape, std::vector<float> values)
{
    Parameter p;
    p.name = name;
    p.shape = std::move(shape);
    p.values = std::move(values);
    return p;
}

} // namespace

void CleanLayersTest::resamples_as_defined_data()
{
    QTest::addColumn<bool>("enlarge");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("width");
    QTest::newRow("enlarge one pixel") << true << 1 << 1;
    QTest::newRow("enlarge one row") << true << 1 << 5;
    QTest::newRow("enlarge odd") << true << 7 << 3;
    QTest::newRow("enlarge square") << true << 8 << 8;
    QTest::newRow("halve 2x2") << false << 2 << 2;
    QTest::newRow("halve wide") << false << 4 << 10;
    QTest::newRow("halve tall") << false << 12 << 2;
}

void CleanLayersTest::resamples_as_defined()
{
    QFETCH(bool, enlarge);
    QFETCH(int, height);
    QFETCH(int, width);
    const FeatureMap input = random_map(3, height, width, 11);
    const FeatureMap output = enlarge ? upsample2(test_context(), input) : downsample2(test_context(), input);
    const double factor = enlarge ? 2.0 : 0.5;
    QCOMPARE(output.channels, 3);
    QCOMPARE(output.height, int(height * factor));
    QCOMPARE(output.width, int(width * factor));
    double difference = 0.0;
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < output.height; ++y)
            for (int x = 0; x < output.width; ++x)
                difference =
                    std::max(difference, std::abs(output.plane(c)[std::size_t(y) * output.width + x] -
                                                  resampled(input, c, y, x, factor)));
    QVERIFY2(difference < 1e-6, qPrintable(QString("off by %1").arg(difference)));
}

void CleanLayersTest::refuses_to_halve_odd_sizes()
{
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, downsample2(test_context(), random_map(2, 5, 4, 12)));
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, downsample2(test_context(), random_map(2, 4, 3, 12)));
}

void CleanLayersTest::modulates_as_defined_data()
{
    QTest::addColumn<int>("kernel");
    QTest::addColumn<bool>("demodulate");
    QTest::addColumn<bool>("upsample");
    QTest::addColumn<float>("gain");
    QTest::newRow("3x3 demodulated") << 3 << true << false << 1.0f;
    QTest::newRow("3x3 demodulated with gain") << 3 << true << false << 1.41421356f;
    QTest::newRow("3x3 demodulated, enlarged input") << 3 << true << true << 1.0f;
    QTest::newRow("1x1 plain") << 1 << false << false << 1.0f;
}

void CleanLayersTest::modulates_as_defined()
{
    QFETCH(int, kernel);
    QFETCH(bool, demodulate);
    QFETCH(bool, upsample);
    QFETCH(float, gain);
    const int out = 5, in = 4, features = 6, height = 6, width = 5;
    const std::vector<float> weight = random_values(std::size_t(out) * in * kernel * kernel, 13);
    const std::vector<float> modulation = random_values(std::size_t(in) * features, 14);
    const std::vector<float> modulation_bias = random_values(std::size_t(in), 15, 0.5f, 1.5f);
    const std::vector<float> latent = random_values(std::size_t(features), 16);
    ParameterSet parameters;
    parameters.add(parameter("layer.weight", {1, out, in, kernel, kernel}, weight));
    parameters.add(parameter("layer.modulation.weight", {in, features}, modulation));
    parameters.add(parameter("layer.modulation.bias", {in}, modulation_bias));
    const ModulatedConv layer = ModulatedConv::take(parameters, "layer", demodulate, upsample);

    const FeatureMap input = random_map(in, height, width, 17);
    const FeatureMap output = layer.forward(test_context(), input, latent.data(), gain, ConvCall{});

    // s = modulation(latent); W' = W s per input channel; each output channel of W' divided by
    // sqrt(sum of its squares + 1e-8) when demodulated; then a plain convolution of the (enlarged) input.
    std::vector<double> style(in);
    for (int c = 0; c < in; ++c) {
        style[c] = modulation_bias[c];
        for (int f = 0; f < features; ++f)
            style[c] += double(modulation[std::size_t(c) * features + f]) * latent[f];
    }
    const int taps = kernel * kernel;
    std::vector<double> scaled(weight.size());
    for (int o = 0; o < out; ++o) {
        double norm = 0.0;
        for (int c = 0; c < in; ++c)
            for (int t = 0; t < taps; ++t) {
                const std::size_t i = (std::size_t(o) * in + c) * taps + t;
                scaled[i] = weight[i] * style[c];
                norm += scaled[i] * scaled[i];
            }
        const double factor = gain / (demodulate ? std::sqrt(norm + 1e-8) : 1.0);
        for (int i = 0; i < in * taps; ++i)
            scaled[std::size_t(o) * in * taps + i] *= factor;
    }
    const int size_h = upsample ? 2 * height : height, size_w = upsample ? 2 * width : width;
    QCOMPARE(output.channels, out);
    QCOMPARE(output.height, size_h);
    QCOMPARE(output.width, size_w);
    const int pad = kernel / 2;
    double difference = 0.0;
    for (int o = 0; o < out; ++o)
        for (int y = 0; y < size_h; ++y)
            for (int x = 0; x < size_w; ++x) {
                double sum = 0.0;
                for (int c = 0; c < in; ++c)
                    for (int ky = 0; ky < kernel; ++ky)
                        for (int kx = 0; kx < kernel; ++kx) {
                            const int iy = y - pad + ky, ix = x - pad + kx;
                            if (iy < 0 || iy >= size_h || ix < 0 || ix >= size_w)
                                continue;
                            const double v = upsample ? resampled(input, c, iy, ix, 2.0)
                                                      : input.plane(c)[std::size_t(iy) * width + ix];
                            sum += scaled[(std::size_t(o) * in + c) * taps + ky * kernel + kx] * v;
                        }
                difference =
                    std::max(difference, std::abs(output.plane(o)[std::size_t(y) * size_w + x] - sum));
            }
    QVERIFY2(difference < 1e-5, qPrintable(QString("off by %1").arg(difference)));
}

void CleanLayersTest::noise_is_standard_normal()
{
    NormalNoise noise(2024);
    const int count = 400000;
    std::vector<float> values(count);
    noise.fill(values.data(), values.size());
    double sum = 0.0, squares = 0.0;
    int beyond_two = 0;
    for (const float v : values) {
        sum += v;
        squares += double(v) * v;
        beyond_two += std::abs(v) > 2.0f;
    }
    const double mean = sum / count, variance = squares / count - mean * mean;
    QVERIFY2(std::abs(mean) < 0.01, qPrintable(QString::number(mean)));
    QVERIFY2(std::abs(variance - 1.0) < 0.01, qPrintable(QString::number(variance)));
    // A normal's tails: P(|z| > 2) = 4.55 %; a uniform or a mis-scaled generator is far off.
    const double tails = double(beyond_two) / count;
    QVERIFY2(std::abs(tails - 0.0455) < 0.002, qPrintable(QString::number(tails)));
}

void CleanLayersTest::noise_follows_its_seed()
{
    std::vector<float> a(1000), b(1000), c(1000);
    NormalNoise(7).fill(a.data(), a.size());
    NormalNoise(7).fill(b.data(), b.size());
    NormalNoise(8).fill(c.data(), c.size());
    QVERIFY(a == b);
    int same = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        same += a[i] == c[i];
    QVERIFY(same < 5);
    // Drawing one at a time gives the same sequence as filling.
    NormalNoise single(7);
    for (const float v : a)
        QCOMPARE(single.next(), v);
}

void CleanLayersTest::noise_seed_follows_the_face()
{
    const FeatureMap face = random_map(3, 16, 16, 18);
    FeatureMap touched = face;
    touched.data[100] += 1.0f / 255.0f;
    QCOMPARE(NormalNoise::seed_for(face), NormalNoise::seed_for(FeatureMap(face)));
    QVERIFY(NormalNoise::seed_for(face) != NormalNoise::seed_for(touched));
}

QTEST_APPLESS_MAIN(CleanLayersTest)
#include "CleanLayersTest.moc"
