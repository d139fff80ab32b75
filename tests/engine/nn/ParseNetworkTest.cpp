#include "networks/ParseNetwork.h"
#include "../EngineTestData.h"
#include "checkpoint/CheckpointLoader.h"
#include "face/FaceTensor.h"
#include "nn/ReflectConv.h"
#include "nn/ReflectionPad.h"
#include "tensor/ParameterSet.h"

#include <QtTest>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

// The face-parsing network: its layers against their definitions, the whole network's logits and classes
// against the reference made by PyTorch, and the check of the parameters it is built from.
class ParseNetworkTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void reflect_conv_matches_its_definition_data();
    void reflect_conv_matches_its_definition();
    void nearest_enlargement_keeps_its_border();
    void reproduces_the_reference_logits();
    void classes_are_the_largest_logits();
    void refuses_parameters_data();
    void refuses_parameters();
    void refuses_faces_of_another_size();
    void stops_when_asked();

private:
    ParameterSet parameters_;
    FeatureMap face_;
};

namespace {

const QString kOwn = QStringLiteral(QUORVEL_TEST_DATA_DIR "/engine/");
// The rows and columns the reference logits were kept at (the borders and one in sixteen inside).
std::vector<int> logit_grid()
{
    std::vector<int> at = {0, 1, 2, 3};
    for (int i = 7; i < 508; i += 16)
        at.push_back(i);
    for (int i = 508; i < 512; ++i)
        at.push_back(i);
    return at;
}

// Index i of a size-n axis after a one-pixel reflection pad.
int reflected(int i, int n)
{
    return i < 0 ? -i : (i >= n ? 2 * n - 2 - i : i);
}

// conv3x3(reflect_pad(x)) with stride s, straight from the definition, in double.
FeatureMap reference_conv(const FeatureMap& x, const std::vector<float>& w, const std::vector<double>& bias,
                          int out, int stride, double slope, bool act)
{
    FeatureMap y(out, x.height / stride, x.width / stride);
    for (int o = 0; o < out; ++o)
        for (int i = 0; i < y.height; ++i)
            for (int j = 0; j < y.width; ++j) {
                double sum = bias[o];
                for (int c = 0; c < x.channels; ++c)
                    for (int ky = 0; ky < 3; ++ky)
                        for (int kx = 0; kx < 3; ++kx) {
                            const int yy = reflected(i * stride + ky - 1, x.height);
                            const int xx = reflected(j * stride + kx - 1, x.width);
                            sum += double(w[((o * x.channels + c) * 3 + ky) * 3 + kx]) *
                                   x.plane(c)[yy * x.width + xx];
                        }
                y.plane(o)[i * y.width + j] = float(act && sum < 0 ? sum * slope : sum);
            }
    return y;
}

Parameter parameter(const std::string& name, std::vector<std::int64_t> shape, std::vector<float> values)
{
    return Parameter{name, std::move(shape), std::move(values)};
}

// The set with one parameter dropped or reshaped, or with every parameter under a prefix dropped.
enum class Change { drop, reshape, drop_prefix };

ParameterSet changed(const ParameterSet& original, Change change, const std::string& name)
{
    ParameterSet result;
    for (const Parameter& p : original.in_order()) {
        if ((change == Change::drop && p.name == name) ||
            (change == Change::drop_prefix && p.name.compare(0, name.size(), name) == 0))
            continue;
        Parameter copy = p;
        if (p.name == name && change == Change::reshape) {
            copy.shape[0] += 1;
            copy.values.resize(std::size_t(copy.element_count()));
        }
        result.add(std::move(copy));
    }
    return result;
}

ParameterSet copy_of(const ParameterSet& original)
{
    return changed(original, Change::drop, "");
}

} // namespace

void ParseNetworkTest::initTestCase()
{
    parameters_ = load_checkpoint((kOwn + "parse-tiny.pth").toStdString());
    const cv::Mat picture = cv::imread((kOwn + "face-512.png").toStdString(), cv::IMREAD_COLOR);
    QVERIFY(!picture.empty());
    face_ = FaceTensor::from_crop(picture);
}

void ParseNetworkTest::reflect_conv_matches_its_definition_data()
{
    QTest::addColumn<int>("in");
    QTest::addColumn<int>("out");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("stride");
    QTest::addColumn<bool>("batch_norm");
    QTest::addColumn<bool>("act");
    // Small maps take the general path, wide ones the fast 3x3 paths; the stride-2 case an uneven width.
    QTest::newRow("bias, 2 x 2") << 3 << 4 << 2 << 2 << 1 << false << false;
    QTest::newRow("batch norm, leaky, 20 x 14") << 8 << 6 << 20 << 14 << 1 << true << true;
    QTest::newRow("wide, batch norm, 16 x 24") << 40 << 36 << 16 << 24 << 1 << true << true;
    QTest::newRow("stride 2, bias, 12 x 18") << 5 << 7 << 12 << 18 << 2 << false << false;
    QTest::newRow("stride 2, batch norm, leaky, 8 x 8") << 6 << 6 << 8 << 8 << 2 << true << true;
}

void ParseNetworkTest::reflect_conv_matches_its_definition()
{
    QFETCH(int, in);
    QFETCH(int, out);
    QFETCH(int, height);
    QFETCH(int, width);
    QFETCH(int, stride);
    QFETCH(bool, batch_norm);
    QFETCH(bool, act);
    const std::vector<float> weight = random_values(std::size_t(out) * in * 9, 1, -0.3f, 0.3f);
    ParameterSet set;
    set.add(parameter("l.conv2d.weight", {out, in, 3, 3}, weight));
    std::vector<double> bias(static_cast<std::size_t>(out));
    std::vector<float> folded = weight;
    if (batch_norm) {
        const std::vector<float> gamma = random_values(std::size_t(out), 2, 0.5f, 1.5f);
        const std::vector<float> beta = random_values(std::size_t(out), 3);
        const std::vector<float> mean = random_values(std::size_t(out), 4);
        const std::vector<float> var = random_values(std::size_t(out), 5, 0.2f, 2.0f);
        set.add(parameter("l.norm.norm.weight", {out}, gamma));
        set.add(parameter("l.norm.norm.bias", {out}, beta));
        set.add(parameter("l.norm.norm.running_mean", {out}, mean));
        set.add(parameter("l.norm.norm.running_var", {out}, var));
        for (int o = 0; o < out; ++o) {
            const double g = gamma[o] / std::sqrt(double(var[o]) + 1e-5);
            for (int t = 0; t < in * 9; ++t)
                folded[std::size_t(o) * in * 9 + t] = float(weight[std::size_t(o) * in * 9 + t] * g);
            bias[o] = beta[o] - mean[o] * g;
        }
    } else {
        const std::vector<float> b = random_values(std::size_t(out), 6);
        set.add(parameter("l.conv2d.bias", {out}, b));
        std::copy(b.begin(), b.end(), bias.begin());
    }
    const ReflectConv layer =
        ReflectConv::take(set, "l", batch_norm ? ReflectConv::After::batch_norm : ReflectConv::After::bias,
                          stride, act ? std::optional<float>(0.2f) : std::nullopt);
    const FeatureMap x = random_map(in, height, width, 7);
    const FeatureMap ours = layer.forward(test_context(), reflection_padded(test_context(), x));
    const FeatureMap expected = reference_conv(x, folded, bias, out, stride, 0.2, act);
    QCOMPARE(ours.channels, out);
    QCOMPARE(ours.height, expected.height + 2);
    QCOMPARE(ours.width, expected.width + 2);
    // The interior is the layer's output; the ring its reflection.
    const FeatureMap interior = reflection_interior(test_context(), ours);
    const FeatureMap bordered = reflection_padded(test_context(), interior);
    for (std::size_t i = 0; i < expected.data.size(); ++i)
        QVERIFY2(std::abs(interior.data[i] - expected.data[i]) < 1e-4,
                 qPrintable(
                     QString("value %1: %2 against %3").arg(i).arg(interior.data[i]).arg(expected.data[i])));
    QVERIFY(bordered.data == ours.data);
}

void ParseNetworkTest::nearest_enlargement_keeps_its_border()
{
    const FeatureMap x = random_map(3, 5, 7, 9);
    const FeatureMap twice = reflection_padded_nearest2(test_context(), reflection_padded(test_context(), x));
    QCOMPARE(twice.height, 12);
    QCOMPARE(twice.width, 16);
    const FeatureMap interior = reflection_interior(test_context(), twice);
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < 10; ++y)
            for (int xx = 0; xx < 14; ++xx)
                QCOMPARE(interior.plane(c)[y * 14 + xx], x.plane(c)[(y / 2) * 7 + xx / 2]);
    QVERIFY(reflection_padded(test_context(), interior).data == twice.data);
}

void ParseNetworkTest::reproduces_the_reference_logits()
{
    const ParseNetwork network(copy_of(parameters_));
    QCOMPARE(network.class_count(), 19);
    const FeatureMap logits = network.logits(test_context(), face_);
    QCOMPARE(logits.channels, 19);
    QCOMPARE(logits.height, 512);
    QCOMPARE(logits.width, 512);

    const std::vector<int> at = logit_grid();
    const int n = int(at.size());
    const std::vector<float> expected = read_f32(kOwn + "parse-tiny.logits-grid.f32");
    QCOMPARE(expected.size(), std::size_t(19) * n * n);
    double largest = 0, worst = 0;
    for (int c = 0; c < 19; ++c)
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                const double e = expected[(std::size_t(c) * n + i) * n + j];
                largest = std::max(largest, std::abs(e));
                worst = std::max(worst, std::abs(logits.plane(c)[at[i] * 512 + at[j]] - e));
            }
    // Float rounding through 45 layers, against PyTorch's own float32 run.
    QVERIFY2(worst < 1e-5 * largest, qPrintable(QString("%1 of %2").arg(worst).arg(largest)));
}

void ParseNetworkTest::classes_are_the_largest_logits()
{
    const ParseNetwork network(copy_of(parameters_));
    const std::vector<std::uint8_t> classes = network.classes(test_context(), face_);
    const FeatureMap logits = network.logits(test_context(), face_);
    const cv::Mat expected =
        cv::imread((kOwn + "parse-tiny.classes.png").toStdString(), cv::IMREAD_GRAYSCALE);
    QCOMPARE(classes.size(), std::size_t(512 * 512));
    int ambiguous = 0;
    for (int p = 0; p < 512 * 512; ++p) {
        // Ties go to the lowest class; pixels whose top two logits are within rounding may differ.
        float best = logits.plane(0)[p], second = -1e30f;
        int index = 0;
        for (int c = 1; c < 19; ++c) {
            const float v = logits.plane(c)[p];
            if (v > best) {
                second = best;
                best = v;
                index = c;
            } else {
                second = std::max(second, v);
            }
        }
        QCOMPARE(int(classes[std::size_t(p)]), index);
        if (best - second < 4e-4f)
            ++ambiguous;
        else
            QCOMPARE(int(classes[std::size_t(p)]), int(expected.data[p]));
    }
    QVERIFY2(ambiguous < 100, qPrintable(QString::number(ambiguous)));
}

void ParseNetworkTest::refuses_parameters_data()
{
    QTest::addColumn<int>("change");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("mentions");
    QTest::newRow("a batch norm's variance missing")
        << int(Change::drop) << "body.3.conv2.norm.norm.running_var"
        << "body.3.conv2.norm.norm.running_var";
    QTest::newRow("the image head missing") << int(Change::drop) << "out_img_conv.conv2d.bias"
                                            << "out_img_conv.conv2d.bias";
    QTest::newRow("a shortcut of another width")
        << int(Change::reshape) << "decoder.1.shortcut_func.conv2d.bias"
        << "decoder.1.shortcut_func.conv2d.bias";
    QTest::newRow("a whole down block missing") << int(Change::drop_prefix) << "encoder.4."
                                                << "up blocks";
}

void ParseNetworkTest::refuses_parameters()
{
    QFETCH(int, change);
    QFETCH(QString, name);
    QFETCH(QString, mentions);
    try {
        ParseNetwork network(changed(parameters_, Change(change), name.toStdString()));
        QFAIL("built");
    } catch (const std::runtime_error& e) {
        QVERIFY2(QString(e.what()).contains(mentions), e.what());
    }
    // The weights of a face-restoration network are no parsing network.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                             ParseNetwork(load_checkpoint((kOwn + "clean-tiny.pth").toStdString())));
}

void ParseNetworkTest::refuses_faces_of_another_size()
{
    const ParseNetwork network(copy_of(parameters_));
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                             network.classes(test_context(), random_map(3, 500, 512, 1)));
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                             network.classes(test_context(), random_map(3, 16, 16, 1)));
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                             network.classes(test_context(), random_map(1, 512, 512, 1)));
    // The smallest face it takes: two pixels at the smallest level.
    QCOMPARE(network.classes(test_context(), random_map(3, 32, 64, 1)).size(), std::size_t(32 * 64));
}

void ParseNetworkTest::stops_when_asked()
{
    const ParseNetwork network(copy_of(parameters_));
    int asked = 0;
    const Cancellation stop([&asked] { return ++asked == 6; });
    QVERIFY_THROWS_EXCEPTION(Cancelled, network.classes(test_context(), face_, stop));
    QCOMPARE(asked, 6);
}

QTEST_APPLESS_MAIN(ParseNetworkTest)
#include "ParseNetworkTest.moc"
