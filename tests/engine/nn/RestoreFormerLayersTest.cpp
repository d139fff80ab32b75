#include "../EngineTestData.h"
#include "../TestContext.h"
#include "nn/AttentionBlock.h"
#include "nn/FastExp.h"
#include "nn/GroupNorm.h"
#include "nn/ResidualBlock.h"
#include "nn/VectorQuantizer.h"
#include "tensor/ParameterSet.h"

#include <QtTest>

#include <cmath>
#include <random>

// The RestoreFormer network's own layers, each against the mathematics it stands for.
class RestoreFormerLayersTest : public QObject
{
    Q_OBJECT

private slots:
    void exp_data();
    void exp();
    void group_norm_data();
    void group_norm();
    void attention_data();
    void attention();
    void quantiser_data();
    void quantiser();
    void residual_block_in_bands_data();
    void residual_block_in_bands();
    void residual_block_after_a_convolution_data();
    void residual_block_after_a_convolution();
};

namespace {

FeatureMap random_map(int channels, int height, int width, float centre, float spread, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<float> value(centre, spread);
    FeatureMap map(channels, height, width);
    for (float& v : map.data)
        v = value(random);
    return map;
}

void add_parameter(ParameterSet& set, const std::string& name, std::vector<std::int64_t> shape,
                   std::vector<float> values)
{
    set.add(Parameter{name, std::move(shape), std::move(values)});
}

// Group norm in double straight from its definition.
std::vector<double> reference_group_norm(const FeatureMap& x, const std::vector<float>& weight,
                                         const std::vector<float>& bias)
{
    std::vector<double> out(x.data.size());
    const int per_group = x.channels / GroupNorm::kGroups;
    const std::size_t group_size = x.plane_size() * per_group;
    for (int g = 0; g < GroupNorm::kGroups; ++g) {
        const float* first = x.plane(g * per_group);
        double mean = 0.0, variance = 0.0;
        for (std::size_t i = 0; i < group_size; ++i)
            mean += first[i];
        mean /= double(group_size);
        for (std::size_t i = 0; i < group_size; ++i)
            variance += (first[i] - mean) * (first[i] - mean);
        variance /= double(group_size);
        for (std::size_t i = 0; i < group_size; ++i) {
            const int c = g * per_group + int(i / x.plane_size());
            out[std::size_t(g) * group_size + i] =
                (first[i] - mean) / std::sqrt(variance + GroupNorm::kEpsilon) * weight[c] + bias[c];
        }
    }
    return out;
}

// Attention in double from its definition, heads one after the other.
std::vector<double> reference_attention(const FeatureMap& x, const FeatureMap* query_source,
                                        const ParameterSet& p)
{
    const int channels = x.channels, positions = int(x.plane_size());
    const auto norm = [&](const FeatureMap& m, const std::string& name) {
        return reference_group_norm(m, p.at(name + ".weight").values, p.at(name + ".bias").values);
    };
    const auto pointwise = [&](const std::vector<double>& in, const std::string& name) {
        const std::vector<float>& w = p.at(name + ".weight").values;
        const std::vector<float>& b = p.at(name + ".bias").values;
        std::vector<double> out(in.size());
        for (int o = 0; o < channels; ++o)
            for (int i = 0; i < positions; ++i) {
                double sum = b[o];
                for (int c = 0; c < channels; ++c)
                    sum += double(w[std::size_t(o) * channels + c]) * in[std::size_t(c) * positions + i];
                out[std::size_t(o) * positions + i] = sum;
            }
        return out;
    };
    const std::vector<double> a = norm(x, "a.norm1");
    const std::vector<double> q = pointwise(query_source ? norm(*query_source, "a.norm2") : a, "a.q");
    const std::vector<double> k = pointwise(a, "a.k");
    const std::vector<double> v = pointwise(a, "a.v");
    const int head = channels / AttentionBlock::kHeads;
    std::vector<double> heads(x.data.size());
    for (int h = 0; h < AttentionBlock::kHeads; ++h)
        for (int i = 0; i < positions; ++i) {
            std::vector<double> weights(static_cast<std::size_t>(positions));
            double total = 0.0;
            for (int j = 0; j < positions; ++j) {
                double dot = 0.0;
                for (int c = h * head; c < (h + 1) * head; ++c)
                    dot += q[std::size_t(c) * positions + i] * k[std::size_t(c) * positions + j];
                weights[j] = std::exp(dot / std::sqrt(double(head)));
                total += weights[j];
            }
            for (int c = h * head; c < (h + 1) * head; ++c) {
                double sum = 0.0;
                for (int j = 0; j < positions; ++j)
                    sum += weights[j] / total * v[std::size_t(c) * positions + j];
                heads[std::size_t(c) * positions + i] = sum;
            }
        }
    std::vector<double> out = pointwise(heads, "a.proj_out");
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] += x.data[i];
    return out;
}

void add_random_conv(ParameterSet& p, const std::string& name, int o, int i, int k, unsigned& seed)
{
    const float spread = 1.0f / std::sqrt(float(i * k * k));
    add_parameter(p, name + ".weight", {o, i, k, k},
                  normal_values(std::size_t(o) * i * k * k, 0.0f, spread, ++seed));
    add_parameter(p, name + ".bias", {o}, normal_values(std::size_t(o), 0.0f, 0.2f, ++seed));
}

// A block from `in` to `out` channels with random parameters, a shortcut where the widths differ.
ResidualBlock random_block(int in, int out, unsigned seed)
{
    ParameterSet p;
    const auto norm = [&](const std::string& name, int channels) {
        add_parameter(p, name + ".weight", {channels},
                      normal_values(std::size_t(channels), 1.0f, 0.2f, ++seed));
        add_parameter(p, name + ".bias", {channels},
                      normal_values(std::size_t(channels), 0.0f, 0.3f, ++seed));
    };
    norm("b.norm1", in);
    add_random_conv(p, "b.conv1", out, in, 3, seed);
    norm("b.norm2", out);
    add_random_conv(p, "b.conv2", out, out, 3, seed);
    if (in != out)
        add_random_conv(p, "b.nin_shortcut", out, in, 1, seed);
    return ResidualBlock::take(p, "b");
}

double largest_difference(const FeatureMap& a, const FeatureMap& b)
{
    double worst = 0.0;
    for (std::size_t i = 0; i < a.data.size(); ++i)
        worst = std::max(worst, double(std::abs(a.data[i] - b.data[i])));
    return worst;
}

} // namespace

void RestoreFormerLayersTest::exp_data()
{
    QTest::addColumn<float>("low");
    QTest::addColumn<float>("high");
    QTest::newRow("around zero") << -1.0f << 1.0f;
    QTest::newRow("softmax range") << -60.0f << 0.0f;
    QTest::newRow("large") << 20.0f << 87.0f;
    QTest::newRow("near underflow") << -87.0f << -80.0f;
}

void RestoreFormerLayersTest::exp()
{
    QFETCH(float, low);
    QFETCH(float, high);
    double worst = 0.0;
    for (int i = 0; i <= 10000; ++i) {
        const float x = low + (high - low) * float(i) / 10000.0f;
        const double exact = std::exp(double(x));
        worst = std::max(worst, std::abs(fast_exp(x) - exact) / exact);
    }
    // A few units in the last place of a float.
    QVERIFY2(worst < 4e-7, qPrintable(QString::number(worst)));
    // Far outside, still a tiny or a huge number, never zero, infinite or a NaN.
    QVERIFY(fast_exp(-1000.0f) > 0.0f && fast_exp(-1000.0f) < 1e-37f);
    QVERIFY(std::isfinite(fast_exp(1000.0f)) && fast_exp(1000.0f) > 1e38f);
}

void RestoreFormerLayersTest::group_norm_data()
{
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("size");
    QTest::addColumn<float>("centre");
    QTest::addColumn<float>("spread");
    QTest::addColumn<bool>("swish");

    QTest::newRow("one channel per group") << 32 << 7 << 0.0f << 1.0f << false;
    QTest::newRow("two channels per group, swish") << 64 << 9 << 0.5f << 3.0f << true;
    QTest::newRow("mean far above the spread") << 64 << 16 << 1000.0f << 0.01f << false;
    QTest::newRow("tiny spread, eps matters") << 32 << 5 << 0.0f << 1e-4f << true;
    QTest::newRow("odd plane, many channels") << 128 << 33 << -2.0f << 0.5f << true;
    // Planes of several statistics blocks, the last one short, far from zero.
    QTest::newRow("planes of several blocks, mean far above the spread")
        << 64 << 50 << 300.0f << 0.05f << true;
}

void RestoreFormerLayersTest::group_norm()
{
    QFETCH(int, channels);
    QFETCH(int, size);
    QFETCH(float, centre);
    QFETCH(float, spread);
    QFETCH(bool, swish);

    const FeatureMap x = random_map(channels, size, size + 2, centre, spread, 11);
    const std::vector<float> weight = normal_values(std::size_t(channels), 1.0f, 0.3f, 12);
    const std::vector<float> bias = normal_values(std::size_t(channels), 0.0f, 0.5f, 13);
    const GroupNorm norm(weight, bias);
    const FeatureMap out = norm.forward(test_context(), x, swish);
    FeatureMap in_place = x;
    norm.forward_in_place(test_context(), in_place, swish);

    const std::vector<double> expected = reference_group_norm(x, weight, bias);
    double worst = 0.0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const double e = swish ? expected[i] / (1.0 + std::exp(-expected[i])) : expected[i];
        worst = std::max(worst, std::abs(out.data[i] - e));
        QCOMPARE(in_place.data[i], out.data[i]);
    }
    QVERIFY2(worst < 1e-5, qPrintable(QString::number(worst)));
    // The per-channel maps that layers apply to rows of their own are the whole normalisation's, exactly.
    const GroupNorm::ChannelMaps maps = norm.channel_maps(test_context(), x.data.data(), x.plane_size());
    std::vector<float> row(x.plane_size());
    for (int c = 0; c < channels; ++c) {
        GroupNorm::apply(maps, c, x.plane(c), row.data(), row.size(), swish);
        for (std::size_t i = 0; i < row.size(); ++i)
            QCOMPARE(row[i], out.plane(c)[i]);
    }
}

void RestoreFormerLayersTest::attention_data()
{
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("second_input");

    QTest::newRow("self, one position") << 32 << 1 << 1 << false;
    QTest::newRow("self") << 64 << 3 << 5 << false;
    QTest::newRow("queries from a second input") << 64 << 4 << 4 << true;
    QTest::newRow("wide heads, second input") << 256 << 2 << 3 << true;
}

void RestoreFormerLayersTest::attention()
{
    QFETCH(int, channels);
    QFETCH(int, height);
    QFETCH(int, width);
    QFETCH(bool, second_input);

    ParameterSet parameters;
    unsigned seed = 20;
    for (const char* norm : {"a.norm1", "a.norm2"}) {
        add_parameter(parameters, std::string(norm) + ".weight", {channels},
                      normal_values(std::size_t(channels), 1.0f, 0.2f, ++seed));
        add_parameter(parameters, std::string(norm) + ".bias", {channels},
                      normal_values(std::size_t(channels), 0.0f, 0.2f, ++seed));
    }
    // Scores of a few units: softmax weights that differ clearly between positions, yet none near one.
    for (const char* conv : {"a.q", "a.k", "a.v", "a.proj_out"}) {
        add_parameter(
            parameters, std::string(conv) + ".weight", {channels, channels, 1, 1},
            normal_values(std::size_t(channels) * channels, 0.0f, 2.0f / std::sqrt(float(channels)), ++seed));
        add_parameter(parameters, std::string(conv) + ".bias", {channels},
                      normal_values(std::size_t(channels), 0.0f, 0.2f, ++seed));
    }
    const ParameterSet copy = parameters;
    const AttentionBlock block = AttentionBlock::take(parameters, "a");

    const FeatureMap x = random_map(channels, height, width, 0.2f, 1.0f, 40);
    const FeatureMap other = random_map(channels, height, width, -0.3f, 2.0f, 41);
    const FeatureMap* query_source = second_input ? &other : nullptr;
    const FeatureMap out = block.forward(test_context(), x, query_source);
    const std::vector<double> expected = reference_attention(x, query_source, copy);
    double worst = 0.0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        worst = std::max(worst, std::abs(out.data[i] - expected[i]) / (1.0 + std::abs(expected[i])));
    QVERIFY2(worst < 1e-5, qPrintable(QString::number(worst)));
    if (second_input) {
        // The queries' source changes the result, so it is not ignored.
        const FeatureMap self = block.forward(test_context(), x);
        QVERIFY(self.data != out.data);
    }
}

void RestoreFormerLayersTest::quantiser_data()
{
    QTest::addColumn<std::vector<float>>("codebook"); // rows of two values
    QTest::addColumn<std::vector<float>>("point");
    QTest::addColumn<int>("nearest");

    QTest::newRow("exact entry") << std::vector<float>{0, 0, 1, 2, 3, 4} << std::vector<float>{1, 2} << 1;
    QTest::newRow("tie takes the lowest index")
        << std::vector<float>{5, 5, 1, 0, 0, 1, -1, 0} << std::vector<float>{0, 0} << 1;
    QTest::newRow("nearest, not the largest product")
        << std::vector<float>{10, 0, 1.2f, 0} << std::vector<float>{1, 0} << 1;
    // |z|^2 + |e|^2 - 2 z.e in float sees two equal distances here.
    QTest::newRow("nearer by a hair at a large norm")
        << std::vector<float>{1000, 0.001f, 1000, -0.0009f} << std::vector<float>{1000, 0} << 1;
    QTest::newRow("last entry") << std::vector<float>{-4, 4, 4, -4, 3, 3} << std::vector<float>{2.5f, 2} << 2;
}

void RestoreFormerLayersTest::quantiser()
{
    QFETCH(std::vector<float>, codebook);
    QFETCH(std::vector<float>, point);
    QFETCH(int, nearest);

    const int entries = int(codebook.size() / 2);
    const VectorQuantizer quantizer(codebook, entries, 2);
    // The point at one position of three, the others on entry 0 exactly.
    FeatureMap z(2, 1, 3);
    for (int d = 0; d < 2; ++d) {
        z.plane(d)[0] = codebook[std::size_t(d)];
        z.plane(d)[1] = point[std::size_t(d)];
        z.plane(d)[2] = codebook[std::size_t(d)];
    }
    QCOMPARE(quantizer.nearest_entries(test_context(), z), (std::vector<int>{0, nearest, 0}));
    const FeatureMap quantised = quantizer.forward(test_context(), z);
    for (int d = 0; d < 2; ++d) {
        QCOMPARE(quantised.plane(d)[1], codebook[std::size_t(nearest) * 2 + d]);
        QCOMPARE(quantised.plane(d)[0], codebook[std::size_t(d)]);
    }
}

void RestoreFormerLayersTest::residual_block_in_bands_data()
{
    QTest::addColumn<int>("in");
    QTest::addColumn<int>("out");
    QTest::addColumn<bool>("shares_storage");

    QTest::newRow("same width: written over the input") << 32 << 32 << true;
    QTest::newRow("half as wide: shortcut and output in the input's storage") << 64 << 32 << true;
    QTest::newRow("wider: the whole-map order") << 32 << 64 << false;
}

void RestoreFormerLayersTest::residual_block_in_bands()
{
    QFETCH(int, in);
    QFETCH(int, out);
    QFETCH(bool, shares_storage);

    const ResidualBlock block = random_block(in, out, 40);
    // Wide enough for the fast methods' tiles; 70 rows in bands of 16 input rows: five bands, the last
    // one shorter, and every band edge inside the map.
    const int height = 70, width = 64;
    FeatureMap x = random_map(in, height, width, 0.3f, 1.5f, 7);
    const FeatureMap expected = block.forward(test_context(), static_cast<const FeatureMap&>(x));
    const float* storage = x.data.data();
    const std::size_t band_bytes = sizeof(float) * 16 * std::size_t(in) * width;
    const FeatureMap banded = block.forward(test_context(), std::move(x), 0, band_bytes);

    QCOMPARE(banded.channels, out);
    QCOMPARE(banded.height, height);
    QCOMPARE(banded.data.size(), expected.data.size());
    QCOMPARE(banded.data.data() == storage, shares_storage);
    // Rounding only: a band edge read from the wrong rows, a row taken twice or missing from the second
    // norm's statistics, is off by hundredths or more.
    const double worst = largest_difference(banded, expected);
    qInfo("largest difference %.3g", worst);
    QVERIFY2(worst < 2e-5, qPrintable(QString::number(worst)));
}

void RestoreFormerLayersTest::residual_block_after_a_convolution_data()
{
    QTest::addColumn<int>("low_channels");
    QTest::addColumn<int>("in");
    QTest::addColumn<int>("out");
    QTest::addColumn<int>("low_height");
    QTest::addColumn<int>("band_rows");
    QTest::addColumn<bool>("enlarged");

    QTest::newRow("half as wide: a shortcut") << 24 << 64 << 32 << 35 << 16 << true;
    QTest::newRow("same width") << 32 << 32 << 32 << 35 << 16 << true;
    QTest::newRow("one band") << 32 << 64 << 32 << 18 << 64 << true;
    QTest::newRow("bands of the fewest rows, longer ones above") << 32 << 64 << 32 << 35 << 8 << true;
    QTest::newRow("not enlarged, from three channels") << 3 << 32 << 32 << 70 << 16 << false;
    QTest::newRow("not enlarged, a shortcut") << 16 << 64 << 32 << 70 << 16 << false;
}

void RestoreFormerLayersTest::residual_block_after_a_convolution()
{
    QFETCH(int, low_channels);
    QFETCH(int, in);
    QFETCH(int, out);
    QFETCH(int, low_height);
    QFETCH(int, band_rows);
    QFETCH(bool, enlarged);

    const ResidualBlock block = random_block(in, out, 60);
    ParameterSet p;
    unsigned seed = 80;
    add_random_conv(p, "up", in, low_channels, 3, seed);
    const Conv2d enlarge = Conv2d::take_same(p, "up");
    const int low_width = 32;
    FeatureMap low = random_map(low_channels, low_height, low_width, 0.2f, 1.2f, 9);

    ConvCall nearest;
    nearest.upsample_input_nearest = enlarged;
    const FeatureMap expected = block.forward(test_context(), enlarge.forward(test_context(), low, nearest));
    const int scale = enlarged ? 2 : 1;
    const std::size_t band_bytes = sizeof(float) * std::size_t(band_rows) * in * scale * low_width;
    const FeatureMap banded =
        enlarged ? block.forward_enlarged(test_context(), enlarge, std::move(low), band_bytes)
                 : block.forward_after(test_context(), enlarge, low, band_bytes);

    QCOMPARE(banded.channels, out);
    QCOMPARE(banded.height, scale * low_height);
    QCOMPARE(banded.width, scale * low_width);
    QCOMPARE(banded.data.size(), expected.data.size());
    // Rounding only, through three chained convolutions (values up to about 8); a band edge, a row kept
    // from the wrong pass or a statistic off is off by hundredths.
    const double worst = largest_difference(banded, expected);
    qInfo("largest difference %.3g", worst);
    QVERIFY2(worst < 4e-5, qPrintable(QString::number(worst)));
}

QTEST_APPLESS_MAIN(RestoreFormerLayersTest)
#include "RestoreFormerLayersTest.moc"
