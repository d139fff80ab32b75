#include "../EngineTestData.h"
#include "checkpoint/CheckpointLoader.h"
#include "face/FaceTensor.h"
#include "networks/RestoreFormerNetwork.h"

#include <QtTest>

#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <random>
#include <stdexcept>

// The RestoreFormer network as a whole: the reference networks' exact outputs, the checks on the
// parameters it is built from, layouts other than theirs, and stopping half-way.
class RestoreFormerNetworkTest : public QObject
{
    Q_OBJECT

private slots:
    void reproduces_the_reference_output_data();
    void reproduces_the_reference_output();
    void refuses_parameters_data();
    void refuses_parameters();
    void sizes_come_from_the_parameters_data();
    void sizes_come_from_the_parameters();
    void refuses_layouts_that_cost_without_bound_data();
    void refuses_layouts_that_cost_without_bound();
    void stops_when_asked_data();
    void stops_when_asked();
};

namespace {

const QString kNetworks = QStringLiteral(QUORVEL_TEST_DATA_DIR "/engine/");

ParameterSet narrow_parameters()
{
    return load_checkpoint((kNetworks + "restoreformer-narrow.pth").toStdString());
}

// A layout as the checkpoints name and shape it; random values small enough to keep activations tame.
struct Layout
{
    std::vector<int> widths; // per level; the encoder's and the decoder's are the same
    int encoder_blocks = 2;
    int decoder_blocks = 3;
    bool lowest_attends = true;
    int latent = 32;
    int entries = 16;
};

class LayoutWriter
{
public:
    explicit LayoutWriter(unsigned seed) : random_(seed) {}

    ParameterSet write(const Layout& layout)
    {
        const int levels = int(layout.widths.size());
        const int base = layout.widths[0];
        conv("encoder.conv_in", base, 3, 3);
        int in = base;
        for (int l = 0; l < levels; ++l) {
            const std::string level = "encoder.down." + std::to_string(l);
            for (int b = 0; b < layout.encoder_blocks; ++b) {
                residual(level + ".block." + std::to_string(b), in, layout.widths[l]);
                in = layout.widths[l];
            }
            if (l == levels - 1 && layout.lowest_attends)
                for (int b = 0; b < layout.encoder_blocks; ++b)
                    attention(level + ".attn." + std::to_string(b), in);
            if (l != levels - 1)
                conv(level + ".downsample.conv", in, in, 3);
        }
        residual("encoder.mid.block_1", in, in);
        attention("encoder.mid.attn_1", in);
        residual("encoder.mid.block_2", in, in);
        norm("encoder.norm_out", in);
        conv("encoder.conv_out", layout.latent, in, 3);
        conv("decoder.conv_in", in, layout.latent, 3);
        residual("decoder.mid.block_1", in, in);
        attention("decoder.mid.attn_1", in);
        residual("decoder.mid.block_2", in, in);
        for (int l = 0; l < levels; ++l) {
            const std::string level = "decoder.up." + std::to_string(l);
            int block_in = l == levels - 1 ? in : layout.widths[l + 1];
            for (int b = 0; b < layout.decoder_blocks; ++b) {
                residual(level + ".block." + std::to_string(b), block_in, layout.widths[l]);
                block_in = layout.widths[l];
            }
            if (l == levels - 1 && layout.lowest_attends)
                for (int b = 0; b < layout.decoder_blocks; ++b)
                    attention(level + ".attn." + std::to_string(b), layout.widths[l]);
            if (l != 0)
                conv(level + ".upsample.conv", layout.widths[l], layout.widths[l], 3);
        }
        norm("decoder.norm_out", base);
        conv("decoder.conv_out", 3, base, 3);
        add("quantize.embedding.weight", {layout.entries, layout.latent}, 1.0f);
        conv("quant_conv", layout.latent, layout.latent, 1);
        conv("post_quant_conv", layout.latent, layout.latent, 1);
        return std::move(set_);
    }

private:
    void add(const std::string& name, std::vector<std::int64_t> shape, float spread, float centre = 0.0f)
    {
        Parameter p{name, std::move(shape), {}};
        std::normal_distribution<float> value(centre, spread);
        p.values.resize(std::size_t(p.element_count()));
        for (float& v : p.values)
            v = value(random_);
        set_.add(std::move(p));
    }
    void conv(const std::string& prefix, int out, int in, int k)
    {
        add(prefix + ".weight", {out, in, k, k}, 1.0f / std::sqrt(float(in * k * k)));
        add(prefix + ".bias", {out}, 0.02f);
    }
    void norm(const std::string& prefix, int channels)
    {
        add(prefix + ".weight", {channels}, 0.1f, 1.0f);
        add(prefix + ".bias", {channels}, 0.02f);
    }
    void residual(const std::string& prefix, int in, int out)
    {
        norm(prefix + ".norm1", in);
        conv(prefix + ".conv1", out, in, 3);
        norm(prefix + ".norm2", out);
        conv(prefix + ".conv2", out, out, 3);
        if (in != out)
            conv(prefix + ".nin_shortcut", out, in, 1);
    }
    void attention(const std::string& prefix, int channels)
    {
        norm(prefix + ".norm1", channels);
        norm(prefix + ".norm2", channels);
        for (const char* c : {".q", ".k", ".v", ".proj_out"})
            conv(prefix + c, channels, channels, 1);
    }

    std::mt19937 random_;
    ParameterSet set_;
};

// The set with one parameter changed by `edit` (which may drop it by returning false), or one added.
template <class Edit>
ParameterSet edited(const ParameterSet& original, Edit edit)
{
    ParameterSet result;
    for (Parameter p : original.in_order())
        if (edit(p))
            result.add(std::move(p));
    return result;
}

enum class Change { drop, add, reshape };

} // namespace

void RestoreFormerNetworkTest::reproduces_the_reference_output_data()
{
    QTest::addColumn<QString>("network_name");
    QTest::newRow("narrow network") << "restoreformer-narrow";
    // Another layout: every level equally wide, so no shortcut convolution anywhere, another codebook size.
    QTest::newRow("tiny network") << "restoreformer-tiny";
}

void RestoreFormerNetworkTest::reproduces_the_reference_output()
{
    QFETCH(QString, network_name);
    const QString folder = kNetworks;
    const cv::Mat input_picture = cv::imread((folder + "face-512.png").toStdString(), cv::IMREAD_COLOR);
    QVERIFY(!input_picture.empty());
    const RestoreFormerNetwork network(load_checkpoint((folder + network_name + ".pth").toStdString()));
    const FeatureMap output = network.restore(test_context(), FaceTensor::from_crop(input_picture), {});
    QCOMPARE(output.channels, 3);
    QCOMPARE(output.height, 512);
    QCOMPARE(output.width, 512);

    const std::vector<float> expected = read_f32(folder + network_name + ".expected.f32");
    QVERIFY(!expected.empty());
    QCOMPARE(expected.size(), output.data.size());

    // Float rounding, not a wrong layer: a layer off, or one codebook entry picked differently, moves
    // values by tenths over whole patches.
    double largest = 0.0, total = 0.0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const double difference = std::abs(double(output.data[i]) - expected[i]);
        largest = std::max(largest, difference);
        total += difference;
    }
    qInfo("largest difference %.3g, mean %.3g", largest, total / double(expected.size()));
    QVERIFY2(largest < 1e-3, qPrintable(QString::number(largest)));
    // Winograd's larger tiles round a little more than a direct convolution: a few 1e-5 on average.
    QVERIFY(total / double(expected.size()) < 5e-5);

    const cv::Mat picture = FaceTensor::to_crop(output);
    const cv::Mat reference =
        cv::imread((folder + network_name + ".expected.png").toStdString(), cv::IMREAD_COLOR);
    QCOMPARE(reference.size(), picture.size());
    cv::Mat difference;
    cv::absdiff(picture, reference, difference);
    double most = 0.0;
    cv::minMaxLoc(difference.reshape(1), nullptr, &most);
    QVERIFY2(most <= 1.0, qPrintable(QString::number(most)));
    const int off = cv::countNonZero(difference.reshape(1));
    qInfo("%d of %d values one grey level off", off, int(difference.total() * 3));
    QVERIFY(off < int(difference.total() * 3) / 1000);
}

void RestoreFormerNetworkTest::refuses_parameters_data()
{
    QTest::addColumn<int>("change");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("message");

    const int drop = int(Change::drop), add = int(Change::add), reshape = int(Change::reshape);
    QTest::newRow("first parameter missing") << drop << "encoder.conv_in.bias" << "lack";
    QTest::newRow("bias deep in the decoder missing") << drop << "decoder.up.2.block.1.conv2.bias" << "lack";
    QTest::newRow("shortcut missing") << drop << "decoder.up.2.block.0.nin_shortcut.weight" << "lack";
    QTest::newRow("an attention block missing its query") << drop << "decoder.up.5.attn.2.q.weight" << "lack";
    QTest::newRow("a level's first convolution missing") << drop << "decoder.up.4.block.0.conv1.weight" << "lack";
    QTest::newRow("codebook missing") << drop << "quantize.embedding.weight" << "lack";
    QTest::newRow("unknown parameter") << add << "encoder.down.0.block.0.extra.weight" << "unexpected";
    QTest::newRow("shortcut where widths agree") << add << "encoder.down.4.block.0.nin_shortcut.weight"
                                                 << "unexpected";
    QTest::newRow("query kernel 3x3") << reshape << "encoder.down.5.attn.1.q.weight" << "shape";
    QTest::newRow("norm of another width") << reshape << "decoder.mid.block_2.norm2.bias" << "shape";
    QTest::newRow("upsampling kernel 1x1") << reshape << "decoder.up.1.upsample.conv.weight" << "shape";
}

void RestoreFormerNetworkTest::refuses_parameters()
{
    QFETCH(int, change);
    QFETCH(QString, name);
    QFETCH(QString, message);
    const std::string target = name.toStdString();

    ParameterSet parameters = edited(narrow_parameters(), [&](Parameter& p) {
        if (p.name != target)
            return true;
        if (Change(change) == Change::reshape) {
            // 1x1 kernels become 3x3 and the other way round; vectors double.
            if (p.shape.size() == 4)
                p.shape[2] = p.shape[3] = p.shape[3] == 1 ? 3 : 1;
            else
                p.shape[0] *= 2;
            p.values.resize(std::size_t(p.element_count()));
        }
        return Change(change) != Change::drop;
    });
    if (Change(change) == Change::add)
        parameters.add(Parameter{target, {64, 64, 1, 1}, std::vector<float>(64 * 64)});

    try {
        RestoreFormerNetwork network(std::move(parameters));
        QFAIL("the network was built");
    } catch (const std::runtime_error& error) {
        const QString text = QString::fromUtf8(error.what());
        QVERIFY2(text.contains('"' + name + '"'), qPrintable(text));
        QVERIFY2(text.contains(message), qPrintable(text));
    }
}

void RestoreFormerNetworkTest::sizes_come_from_the_parameters_data()
{
    QTest::addColumn<std::vector<int>>("widths");
    QTest::addColumn<int>("encoder_blocks");
    QTest::addColumn<int>("decoder_blocks");
    QTest::addColumn<bool>("lowest_attends");
    QTest::addColumn<QString>("refusal"); // empty: the layout is one the network can be

    QTest::newRow("three levels") << std::vector<int>{32, 64, 64} << 2 << 3 << true << "";
    QTest::newRow("one block each, widening twice") << std::vector<int>{32, 64, 96} << 1 << 1 << true << "";
    QTest::newRow("no attention at the lowest level") << std::vector<int>{32, 32, 64} << 2 << 3 << false << "";
    QTest::newRow("a single level") << std::vector<int>{64} << 1 << 2 << true << "";
    QTest::newRow("width the norms cannot group") << std::vector<int>{32, 48} << 1 << 1 << true
                                                  << "encoder.down.1.block.0.conv1.weight";
}

void RestoreFormerNetworkTest::sizes_come_from_the_parameters()
{
    QFETCH(std::vector<int>, widths);
    QFETCH(int, encoder_blocks);
    QFETCH(int, decoder_blocks);
    QFETCH(bool, lowest_attends);
    QFETCH(QString, refusal);

    Layout layout;
    layout.widths = widths;
    layout.encoder_blocks = encoder_blocks;
    layout.decoder_blocks = decoder_blocks;
    layout.lowest_attends = lowest_attends;
    ParameterSet parameters = LayoutWriter(5).write(layout);

    const int size = 8 << (widths.size() - 1);
    FaceNetworkOptions options;
    options.face_size = size;
    if (!refusal.isEmpty()) {
        try {
            RestoreFormerNetwork network(std::move(parameters), options);
            QFAIL("the network was built");
        } catch (const std::runtime_error& error) {
            QVERIFY2(QString::fromUtf8(error.what()).contains('"' + refusal + '"'), error.what());
        }
        return;
    }
    const RestoreFormerNetwork network(std::move(parameters), options);
    const FeatureMap first = network.restore(test_context(), random_map(3, size, size, 1), {});
    const FeatureMap second = network.restore(test_context(), random_map(3, size, size, 2), {});
    QCOMPARE(first.channels, 3);
    QCOMPARE(first.height, size);
    QCOMPARE(first.width, size);
    int differing = 0;
    for (std::size_t i = 0; i < first.data.size(); ++i) {
        QVERIFY(std::isfinite(first.data[i]));
        differing += first.data[i] != second.data[i];
    }
    // The output follows the input, not only the biases.
    QVERIFY(differing > int(first.data.size()) / 2);
}

void RestoreFormerNetworkTest::refuses_layouts_that_cost_without_bound_data()
{
    // On 512 x 512 faces. Fewer levels leave the attention more positions than the real network's 16 x 16
    // (three levels: 128 x 128, a 1 GB matrix per head), more halve the face to nothing; a wide first level
    // asks for maps far larger than the real network's widest; a NaN weight could only give a black face.
    QTest::addColumn<std::vector<int>>("widths");
    QTest::addColumn<bool>("with_nan");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("message");
    const std::vector<int> six(6, 32);
    QTest::newRow("one level") << std::vector<int>{32} << false << "encoder.mid.attn_1.q.weight"
                               << "512 x 512 positions";
    QTest::newRow("three levels") << std::vector<int>{32, 32, 64} << false << "encoder.mid.attn_1.q.weight"
                                  << "128 x 128 positions";
    QTest::newRow("eleven levels") << std::vector<int>(11, 32) << false
                                   << "encoder.down.10.block.0.conv1.weight"
                                   << "to nothing";
    std::vector<int> wide = six;
    wide[0] = 160;
    QTest::newRow("160 channels at 512") << wide << false << "encoder.conv_in.weight"
                                         << "values in one feature map";
    QTest::newRow("NaN weights") << six << true << "decoder.up.3.block.1.conv2.weight"
                                 << "NaN";
}

void RestoreFormerNetworkTest::refuses_layouts_that_cost_without_bound()
{
    QFETCH(std::vector<int>, widths);
    QFETCH(bool, with_nan);
    QFETCH(QString, name);
    QFETCH(QString, message);
    Layout layout;
    layout.widths = widths;
    ParameterSet parameters = LayoutWriter(6).write(layout);
    if (with_nan)
        parameters = edited(parameters, [&name](Parameter& p) {
            if (p.name == name.toStdString())
                p.values[p.values.size() / 2] = NAN;
            return true;
        });
    try {
        const RestoreFormerNetwork network(std::move(parameters));
        QFAIL("the network was built");
    } catch (const std::runtime_error& error) {
        const QString text = QString::fromUtf8(error.what());
        QVERIFY2(text.contains('"' + name + '"'), qPrintable(text));
        QVERIFY2(text.contains(message), qPrintable(text));
    }
}

void RestoreFormerNetworkTest::stops_when_asked_data()
{
    QTest::addColumn<double>("share"); // of the checks a whole run makes, when the stop comes
    QTest::newRow("at the first check") << 0.0;
    QTest::newRow("in the encoder") << 0.25;
    QTest::newRow("in the decoder") << 0.75;
    QTest::newRow("at the last check") << 1.0;
}

void RestoreFormerNetworkTest::stops_when_asked()
{
    QFETCH(double, share);
    Layout layout;
    layout.widths = {32, 32, 64};
    FaceNetworkOptions options;
    options.face_size = 32;
    const RestoreFormerNetwork network(LayoutWriter(9).write(layout), options);
    const FeatureMap face = random_map(3, 32, 32, 3);

    int checks = 0;
    network.restore(test_context(), face, Cancellation([&checks] { return ++checks < 0; }));
    // Between blocks, not only at the start and end.
    QVERIFY(checks > 2 * 3 + 3 * 3);

    const int stop_at = std::max(1, int(std::lround(share * checks)));
    int asked = 0;
    QVERIFY_THROWS_EXCEPTION(
        Cancelled, network.restore(test_context(), face, Cancellation([&] { return ++asked == stop_at; })));
    QCOMPARE(asked, stop_at);
}

QTEST_APPLESS_MAIN(RestoreFormerNetworkTest)
#include "RestoreFormerNetworkTest.moc"
