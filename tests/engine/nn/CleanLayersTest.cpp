#include "../EngineTestData.h"
#include "nn/ModulatedConv.h"
#include "nn/NormalNoise.h"
#include "nn/Resample.h"
#include "nn/StyleLayer.h"
#include "nn/ToRgb.h"
#include "tensor/ParameterSet.h"

#include <QtTest>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

// The clean network's own layers, each against its definition: the resampling, the modulated
// convolution with and without demodulation, and the noise generator; the style and RGB layers in row
// bands against the same layers on whole maps.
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
    void style_layer_in_bands_gives_the_whole_maps_values_data();
    void style_layer_in_bands_gives_the_whole_maps_values();
    void rgb_layer_in_bands_gives_the_whole_maps_values();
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

// The parameters of a modulated convolution `prefix`.modulated_conv (out x in x kernel x kernel, from a
// latent of `features`) with a bias of `out`, and a noise strength when noise_strength is given.
ParameterSet modulated_layer(const std::string& prefix, int out, int in, int kernel, int features,
                             std::optional<float> noise_strength, unsigned seed)
{
    ParameterSet parameters;
    const std::string conv = prefix + ".modulated_conv";
    parameters.add(parameter(conv + ".weight", {1, out, in, kernel, kernel},
                             random_values(std::size_t(out) * in * kernel * kernel, seed)));
    parameters.add(parameter(conv + ".modulation.weight", {in, features},
                             random_values(std::size_t(in) * features, seed + 1)));
    parameters.add(
        parameter(conv + ".modulation.bias", {in}, random_values(std::size_t(in), seed + 2, 0.5f, 1.5f)));
    parameters.add(parameter(prefix + ".bias", {1, out, 1, 1}, random_values(std::size_t(out), seed + 3)));
    if (noise_strength)
        parameters.add(parameter(prefix + ".weight", {1}, {*noise_strength}));
    return parameters;
}

bool same_values(const FeatureMap& a, const FeatureMap& b)
{
    return a.channels == b.channels && a.height == b.height && a.width == b.width &&
           std::memcmp(a.data.data(), b.data.data(), sizeof(float) * a.data.size()) == 0;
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

void CleanLayersTest::style_layer_in_bands_gives_the_whole_maps_values_data()
{
    QTest::addColumn<bool>("upsample");
    QTest::addColumn<bool>("noise");
    QTest::addColumn<QList<int>>("bands"); // rows of each band, top to bottom
    QTest::newRow("plain") << false << false << QList<int>{4, 8, 8, 12};
    QTest::newRow("with noise") << false << true << QList<int>{8, 12, 12};
    QTest::newRow("enlarged input, with noise") << true << true << QList<int>{12, 8, 12};
}

void CleanLayersTest::style_layer_in_bands_gives_the_whole_maps_values()
{
    QFETCH(bool, upsample);
    QFETCH(bool, noise);
    QFETCH(QList<int>, bands);
    // Large enough for the Winograd method on the whole map too (the bands always take it).
    const int out = 6, in = 5, features = 7, height = 32, width = 36;
    const int source_h = upsample ? height / 2 : height, source_w = upsample ? width / 2 : width;
    ParameterSet parameters = modulated_layer("style", out, in, 3, features, 0.3f, 31);
    const StyleLayer layer = StyleLayer::take(parameters, "style", upsample);
    const int out_w = width;
    const FeatureMap input = random_map(in, source_h, source_w, 32);
    const std::vector<float> latent = random_values(std::size_t(features), 33);
    const FeatureMap scale = random_map(out / 2, height, out_w, 34);
    const FeatureMap shift = random_map(out / 2, height, out_w, 35);

    NormalNoise whole_noise(77);
    const FeatureMap unconditioned =
        layer.forward(test_context(), input, latent.data(), noise ? &whole_noise : nullptr);
    FeatureMap whole = unconditioned;
    layer.apply(test_context(), {&scale, &shift}, height, whole);
    // The condition: the second half of the channels times scale plus shift, the first half as it was.
    double off = 0.0;
    for (int c = 0; c < out; ++c)
        for (std::size_t i = 0; i < whole.plane_size(); ++i) {
            const double before = unconditioned.plane(c)[i];
            const double expected =
                c < out / 2 ? before : before * scale.plane(c - out / 2)[i] + shift.plane(c - out / 2)[i];
            off = std::max(off, std::abs(whole.plane(c)[i] - expected));
        }
    QVERIFY2(off < 1e-5, qPrintable(QString::number(off)));

    NormalNoise band_noise(77);
    const StyleLayer::Prepared prepared =
        layer.prepare(test_context(), latent.data(), noise ? &band_noise : nullptr, height, out_w);
    FeatureMap banded(out, height, out_w);
    int first = 0;
    for (const int rows : bands) {
        const FeatureMap held = upsample ? input : rows_of(input, first - 1, rows + 2);
        const FeatureMap scale_rows = rows_of(scale, first, rows), shift_rows = rows_of(shift, first, rows);
        RowWindow window;
        window.input_first = upsample ? 0 : std::max(0, first - 1);
        window.input_rows = held.height;
        window.input_height = source_h;
        window.output_first = first;
        window.output_rows = rows;
        window.output_offset = first;
        layer.forward_rows(test_context(), held, prepared, {&scale_rows, &shift_rows, first}, nullptr, window,
                           banded);
        first += rows;
    }
    QCOMPARE(first, height);
    QVERIFY(same_values(whole, banded));
}

void CleanLayersTest::rgb_layer_in_bands_gives_the_whole_maps_values()
{
    const int in = 9, features = 4, height = 14, width = 11;
    ParameterSet parameters = modulated_layer("rgb", 3, in, 1, features, std::nullopt, 41);
    const ToRgb layer = ToRgb::take(parameters, "rgb");
    const FeatureMap input = random_map(in, height, 2 * width, 42);
    const FeatureMap previous = random_map(3, height / 2, width, 43);
    const std::vector<float> latent = random_values(std::size_t(features), 44);
    // The previous level's RGB enlarged and added, or none at the first level.
    for (const FeatureMap* before : {&previous, static_cast<const FeatureMap*>(nullptr)}) {
        const FeatureMap whole = layer.forward(test_context(), input, latent.data(), before);
        const ModulatedConv::Modulation modulation = layer.modulation(test_context(), latent.data());
        FeatureMap banded(3, height, 2 * width);
        for (int first = 0; first < height; first += 5)
            layer.forward_rows(test_context(), rows_of(input, first, 5), first, modulation, before, banded);
        QVERIFY(same_values(whole, banded));
    }
}

QTEST_APPLESS_MAIN(CleanLayersTest)
#include "CleanLayersTest.moc"
