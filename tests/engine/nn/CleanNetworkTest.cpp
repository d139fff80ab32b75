#include "networks/CleanNetwork.h"
#include "../EngineTestData.h"
#include "checkpoint/CheckpointLoader.h"
#include "face/FaceTensor.h"
#include "tensor/ParameterSchema.h"
#include "tensor/ParameterSet.h"

#include <QtTest>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

// The clean network as a whole: the reference networks' exact outputs (the narrow one of the real layout
// and the tiny one, of other widths, with noise strengths that are not zero), the check of the parameters
// it is built from, its noise, and stopping half-way.
class CleanNetworkTest : public QObject
{
    Q_OBJECT

private slots:
    void reproduces_the_reference_outputs_data();
    void reproduces_the_reference_outputs();
    void refuses_parameters_data();
    void refuses_parameters();
    void refuses_faces_of_another_size();
    void refuses_layouts_that_cannot_work_data();
    void refuses_layouts_that_cannot_work();
    void non_finite_output_is_a_failure();
    void noise_is_repeatable_and_follows_the_face();
    void stops_when_asked_data();
    void stops_when_asked();
};

namespace {

const QString kOwn = QStringLiteral(QUORVEL_TEST_DATA_DIR "/engine/");

FeatureMap face_from(const QString& path)
{
    const cv::Mat picture = cv::imread(path.toStdString(), cv::IMREAD_COLOR);
    if (picture.empty())
        qFatal("cannot read %s", qPrintable(path));
    return FaceTensor::from_crop(picture);
}

FaceNetworkOptions without_noise()
{
    FaceNetworkOptions options;
    options.noise = false;
    return options;
}

double largest_difference(const FeatureMap& a, const FeatureMap& b)
{
    double largest = 0.0;
    for (std::size_t i = 0; i < a.data.size(); ++i)
        largest = std::max(largest, double(std::abs(a.data[i] - b.data[i])));
    return largest;
}

// The set with one parameter changed: dropped, given a wrong shape, or joined by an unexpected one.
enum class Change { drop, reshape, add };

ParameterSet changed(const ParameterSet& original, Change change, const std::string& name)
{
    ParameterSet result;
    for (const Parameter& p : original.in_order()) {
        if (p.name == name && change == Change::drop)
            continue;
        Parameter copy = p;
        if (p.name == name && change == Change::reshape) {
            copy.shape.back() += 1;
            copy.values.resize(std::size_t(copy.element_count()));
        }
        result.add(std::move(copy));
    }
    if (change == Change::add) {
        Parameter extra;
        extra.name = name;
        extra.shape = {4};
        extra.values.assign(4, 0.0f);
        result.add(std::move(extra));
    }
    return result;
}

// A clean network of any layout: encoder widths by level (face resolution first, 4 x 4 last) and the style
// features; every parameter the schema asks for, with small random values.
ParameterSet clean_layout(const std::vector<std::int64_t>& widths, std::int64_t style_features)
{
    const auto levels = std::int64_t(widths.size()) - 1;
    ParameterSet sizes;
    const auto add = [](ParameterSet& set, const std::string& name, std::vector<std::int64_t> shape) {
        Parameter p{name, std::move(shape), {}};
        p.values = random_values(std::size_t(std::max<std::int64_t>(0, p.element_count())), 5, -0.1f, 0.1f);
        set.add(std::move(p));
    };
    add(sizes, "conv_body_first.weight", {widths[0], 3, 1, 1});
    for (std::int64_t i = 0; i < levels; ++i)
        add(sizes, "conv_body_down." + std::to_string(i) + ".conv2.weight", {widths[i + 1], widths[i], 3, 3});
    add(sizes, "final_linear.weight", {(2 * levels + 2) * style_features, widths.back() * 16});
    ParameterSet all;
    const ParameterSchema schema = CleanNetwork::schema_for(sizes);
    for (const auto& [name, shape] : schema.expected())
        add(all, name, shape);
    return all;
}

ParameterSet with_value(ParameterSet set, const std::string& name, float value)
{
    ParameterSet result;
    for (Parameter p : set.in_order()) {
        if (p.name == name)
            std::fill(p.values.begin(), p.values.end(), value);
        result.add(std::move(p));
    }
    return result;
}

const std::vector<std::int64_t> kSmallWidths{4, 4, 4, 4, 4, 4, 4, 4};

} // namespace

Q_DECLARE_METATYPE(Change)
Q_DECLARE_METATYPE(ParameterSet)

void CleanNetworkTest::reproduces_the_reference_outputs_data()
{
    QTest::addColumn<QString>("weights");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<double>("tolerance");
    QTest::addColumn<double>("share_off"); // of the 8-bit values, that may be one grey level off
    const QString narrow = kOwn + "clean-narrow", tiny = kOwn + "clean-tiny";
    QTest::newRow("narrow, zip") << narrow + ".pth" << narrow << 1e-4 << 0.001;
    QTest::newRow("narrow, legacy") << narrow + "-legacy.pth" << narrow << 1e-4 << 0.001;
    // Its weights were rounded to float16 after the reference output was made from the float32 ones:
    // differences of about 3e-3 at most, 3e-4 on average (PyTorch's own), so about 3.5 % of the 8-bit
    // values round the other way.
    QTest::newRow("narrow, float16") << narrow + "-float16.pth" << narrow << 5e-3 << 0.05;
    QTest::newRow("other widths, zip") << tiny + ".pth" << tiny << 1e-4 << 0.001;
    QTest::newRow("other widths, legacy") << tiny + "-legacy.pth" << tiny << 1e-4 << 0.001;
    QTest::newRow("other widths, float16") << tiny + "-float16.pth" << tiny << 1e-4 << 0.001;
}

void CleanNetworkTest::reproduces_the_reference_outputs()
{
    QFETCH(QString, weights);
    QFETCH(QString, expected);
    QFETCH(double, tolerance);
    QFETCH(double, share_off);
    const CleanNetwork network(load_checkpoint(weights.toStdString()), without_noise());
    QCOMPARE(network.face_size(), 512);
    const FeatureMap output = network.restore(test_context(), face_from(kOwn + "face-512.png"), {});
    QCOMPARE(output.channels, 3);
    QCOMPARE(output.height, 512);
    QCOMPARE(output.width, 512);

    const std::vector<float> reference = read_f32(expected + ".expected.f32");
    QCOMPARE(reference.size(), output.data.size());
    double largest = 0.0, total = 0.0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        const double d = std::abs(double(output.data[i]) - reference[i]);
        largest = std::max(largest, d);
        total += d;
    }
    QVERIFY2(largest <= tolerance, qPrintable(QString("largest difference %1").arg(largest)));
    QVERIFY2(total / double(reference.size()) <= tolerance / 10, qPrintable(QString::number(total)));

    // The 8-bit face: within one grey level everywhere, equal nearly everywhere.
    const cv::Mat picture = FaceTensor::to_crop(output);
    const cv::Mat reference_picture =
        cv::imread((expected + ".expected.png").toStdString(), cv::IMREAD_COLOR);
    QCOMPARE(picture.size(), reference_picture.size());
    cv::Mat difference;
    cv::absdiff(picture, reference_picture, difference);
    double most = 0.0;
    cv::minMaxLoc(difference.reshape(1), nullptr, &most);
    QVERIFY2(most <= 1.0, qPrintable(QString::number(most)));
    const int off = cv::countNonZero(difference.reshape(1));
    QVERIFY2(off <= share_off * double(difference.total() * 3),
             qPrintable(QString("%1 values off by one").arg(off)));
}

void CleanNetworkTest::refuses_parameters_data()
{
    QTest::addColumn<Change>("change");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("message");
    const auto row = [](const char* what, Change change, const char* name, const char* message) {
        QTest::newRow(what) << change << QString(name) << QString(message);
    };
    const Change drop = Change::drop, reshape = Change::reshape, add = Change::add;
    row("first parameter missing", drop, "conv_body_first.weight", "lack");
    row("encoder bias missing", drop, "conv_body_down.3.conv2.bias", "lack");
    row("skip of the way up missing", drop, "conv_body_up.5.skip.weight", "lack");
    row("unused toRGB missing", drop, "toRGB.2.weight", "lack");
    row("unused style MLP missing", drop, "stylegan_decoder.style_mlp.9.bias", "lack");
    row("unused noise missing", drop, "stylegan_decoder.noises.noise7", "lack");
    row("modulation missing", drop, "stylegan_decoder.style_convs.11.modulated_conv.modulation.weight",
        "lack");
    row("last condition missing", drop, "condition_shift.6.2.bias", "lack");
    row("latent matrix of another width", reshape, "final_linear.weight", "shape");
    row("kernel of another size", reshape, "stylegan_decoder.style_convs.4.modulated_conv.weight", "shape");
    row("noise strength of two values", reshape, "stylegan_decoder.style_convs.2.weight", "shape");
    row("condition of another width", reshape, "condition_scale.3.0.bias", "shape");
    row("unknown parameter", add, "stylegan_decoder.extra", "unexpected");
    row("sixteenth noise", add, "stylegan_decoder.noises.noise15", "unexpected");
}

void CleanNetworkTest::refuses_parameters()
{
    QFETCH(Change, change);
    QFETCH(QString, name);
    QFETCH(QString, message);
    const ParameterSet original = load_checkpoint((kOwn + "clean-narrow.pth").toStdString());
    try {
        const CleanNetwork network(changed(original, change, name.toStdString()), without_noise());
        QFAIL("the network was built");
    } catch (const std::runtime_error& e) {
        const QString text = QString::fromStdString(e.what());
        QVERIFY2(text.contains('"' + name + '"'), qPrintable(text));
        QVERIFY2(text.contains(message), qPrintable(text));
    }
}

void CleanNetworkTest::refuses_faces_of_another_size()
{
    const CleanNetwork network(load_checkpoint((kOwn + "clean-narrow.pth").toStdString()),
                               without_noise());
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                             network.restore(test_context(), FeatureMap(3, 256, 256), {}));
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                             network.restore(test_context(), FeatureMap(1, 512, 512), {}));
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                             network.restore(test_context(), FeatureMap(3, 512, 256), {}));
}

void CleanNetworkTest::refuses_layouts_that_cannot_work_data()
{
    // Layouts legal by shape alone that would run on nothing, give a flat or black face, fail only once a
    // face is found, or cost without bound; each refused when the network is built, naming the parameter.
    QTest::addColumn<ParameterSet>("parameters");
    QTest::addColumn<QString>("name"); // empty: the network is built and runs
    QTest::addColumn<QString>("message");
    QTest::newRow("small, but sound") << clean_layout(kSmallWidths, 4) << ""
                                      << "";
    std::vector<std::int64_t> widths = kSmallWidths;
    widths[0] = 0;
    QTest::newRow("a width of 0") << clean_layout(widths, 4) << "conv_body_first.weight"
                                  << "at least 1";
    QTest::newRow("no style features") << clean_layout(kSmallWidths, 0) << "final_linear.weight"
                                       << "at least 1";
    QTest::newRow("for faces of 256")
        << clean_layout({4, 4, 4, 4, 4, 4, 4}, 4) << "conv_body_down.5.conv1.weight"
        << "faces of 256 x 256, not 512 x 512";
    ParameterSet far_level = clean_layout(kSmallWidths, 4);
    far_level.add(Parameter{"conv_body_down.62.conv1.weight", {1}, {0.0f}});
    QTest::newRow("a level far out") << std::move(far_level) << "conv_body_down.62.conv1.weight"
                                     << "63 levels";
    widths = kSmallWidths;
    widths[1] = 130; // at 256 x 256, and enlarged on the way up to 512 x 512
    QTest::newRow("too wide at 512") << clean_layout(widths, 4) << "conv_body_down.0.conv2.weight"
                                     << "values in one feature map";
    QTest::newRow("NaN weights") << with_value(clean_layout(kSmallWidths, 4), "final_conv.weight", NAN)
                                 << "final_conv.weight"
                                 << "NaN";
    QTest::newRow("an infinite weight")
        << with_value(clean_layout(kSmallWidths, 4), "stylegan_decoder.noises.noise3", INFINITY)
        << "stylegan_decoder.noises.noise3"
        << "infinity";
}

void CleanNetworkTest::refuses_layouts_that_cannot_work()
{
    QFETCH(ParameterSet, parameters);
    QFETCH(QString, name);
    QFETCH(QString, message);
    if (name.isEmpty()) {
        const CleanNetwork network(std::move(parameters), without_noise());
        const FeatureMap output = network.restore(test_context(), random_map(3, 512, 512, 4), {});
        QCOMPARE(output.data.size(), std::size_t(3 * 512 * 512));
        QVERIFY(
            std::all_of(output.data.begin(), output.data.end(), [](float v) { return std::isfinite(v); }));
        return;
    }
    try {
        const CleanNetwork network(std::move(parameters), without_noise());
        QFAIL("the network was built");
    } catch (const std::runtime_error& e) {
        const QString text = QString::fromStdString(e.what());
        QVERIFY2(text.contains('"' + name + '"'), qPrintable(text));
        QVERIFY2(text.contains(message), qPrintable(text));
    }
}

void CleanNetworkTest::non_finite_output_is_a_failure()
{
    // Finite weights whose sums overflow: the result is infinite, and that is an error naming the face.
    ParameterSet parameters = clean_layout(kSmallWidths, 4);
    for (const char* bias : {"stylegan_decoder.to_rgb1.bias", "stylegan_decoder.to_rgbs.0.bias"})
        parameters = with_value(std::move(parameters), bias, 3e38f);
    const CleanNetwork network(std::move(parameters), without_noise());
    const FeatureMap output = network.restore(test_context(), random_map(3, 512, 512, 4), {});
    try {
        check_finite_result(output, "face 2 of 3");
        QFAIL("the result was taken");
    } catch (const std::runtime_error& e) {
        QVERIFY2(QString(e.what()).contains("infinities for face 2 of 3"), e.what());
    }
}

void CleanNetworkTest::noise_is_repeatable_and_follows_the_face()
{
    // Every style layer of this network adds its noise with strength 0.3.
    const std::string weights = (kOwn + "clean-tiny.pth").toStdString();
    const CleanNetwork noisy(load_checkpoint(weights), FaceNetworkOptions{});
    const CleanNetwork another(load_checkpoint(weights), FaceNetworkOptions{});
    const CleanNetwork quiet(load_checkpoint(weights), without_noise());
    const FeatureMap face = face_from(kOwn + "face-512.png");
    FeatureMap touched = face;
    touched.data[0] += 2.0f / 255.0f; // the top-left pixel's red, a little brighter

    const FeatureMap first = noisy.restore(test_context(), face, {});
    QCOMPARE(largest_difference(first, noisy.restore(test_context(), face, {})), 0.0);
    QCOMPARE(largest_difference(first, another.restore(test_context(), face, {})), 0.0);

    // The noise shows...
    const FeatureMap clean = quiet.restore(test_context(), face, {});
    QVERIFY(largest_difference(first, clean) > 0.05);
    // ...and is another for another face: far from the touched pixel, where the faces' own difference
    // cannot reach, what the noise adds changes.
    const FeatureMap touched_noisy = noisy.restore(test_context(), touched, {});
    const FeatureMap touched_clean = quiet.restore(test_context(), touched, {});
    double changed_far = 0.0;
    for (int c = 0; c < 3; ++c)
        for (int y = 256; y < 512; ++y)
            for (int x = 256; x < 512; ++x) {
                const std::size_t i = (std::size_t(c) * 512 + y) * 512 + x;
                const double added = first.data[i] - clean.data[i];
                const double added_touched = touched_noisy.data[i] - touched_clean.data[i];
                changed_far = std::max(changed_far, std::abs(added - added_touched));
            }
    QVERIFY2(changed_far > 0.05, qPrintable(QString::number(changed_far)));
}

void CleanNetworkTest::stops_when_asked_data()
{
    QTest::addColumn<double>("when");
    QTest::newRow("at the first question") << 0.0;
    QTest::newRow("half-way") << 0.5;
    QTest::newRow("at the last question") << 1.0;
}

void CleanNetworkTest::stops_when_asked()
{
    QFETCH(double, when);
    const CleanNetwork network(load_checkpoint((kOwn + "clean-narrow.pth").toStdString()),
                               without_noise());
    const FeatureMap face = face_from(kOwn + "face-512.png");
    int questions = 0;
    network.restore(test_context(), face, Cancellation([&questions] {
                        ++questions;
                        return false;
                    }));
    // Asked between layers: the encoder's blocks, the decoder's levels and their parts.
    QVERIFY2(questions >= 7 * 5, qPrintable(QString::number(questions)));

    const int stop_at = int(std::lround(when * (questions - 1)));
    int asked = 0;
    QVERIFY_THROWS_EXCEPTION(
        Cancelled, network.restore(test_context(), face, Cancellation([&] { return asked++ == stop_at; })));
    QCOMPARE(asked, stop_at + 1);
}

QTEST_APPLESS_MAIN(CleanNetworkTest)
#include "CleanNetworkTest.moc"
