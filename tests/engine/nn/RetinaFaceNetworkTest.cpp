#include "networks/RetinaFaceNetwork.h"
#include "checkpoint/CheckpointLoader.h"
#include "face/RetinaFaceDetector.h"

#include "../EngineTestData.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <QtTest>

#include <cmath>

// The detector's network against PyTorch on a photograph (raw head outputs in prior order), and its tiled
// run against the whole-picture run.
class RetinaFaceNetworkTest : public QObject
{
    Q_OBJECT

private slots:
    void heads_match_pytorch_data();
    void heads_match_pytorch();
    void tiles_equal_the_whole_picture_data();
    void tiles_equal_the_whole_picture();
    void context_reaches_past_the_receptive_field();
};

namespace {

const QString kData = QStringLiteral(QUORVEL_TEST_DATA_DIR "/engine/detector/");
constexpr int kValues = 16; // per prior: box 4, class logits 2, landmarks 10, as the reference dumps them

cv::Mat photo()
{
    const cv::Mat picture = cv::imread((kData + "photo.png").toStdString(), cv::IMREAD_COLOR);
    if (picture.empty())
        qFatal("cannot read the photograph");
    return picture;
}

RetinaFaceNetwork network(const QString& file)
{
    return RetinaFaceNetwork(load_checkpoint((kData + file).toStdString()));
}

FeatureMap whole_input(const cv::Mat& picture)
{
    return RetinaFaceDetector::network_input(test_context(), picture,
                                             cv::Rect(0, 0, picture.cols, picture.rows));
}

// The heads' planes in the reference's order: level by level, position by position, anchor by anchor.
std::vector<float> in_prior_order(const std::array<FeatureMap, RetinaFaceNetwork::kLevels>& heads)
{
    std::vector<float> out;
    for (const FeatureMap& planes : heads)
        for (std::size_t at = 0; at < planes.plane_size(); ++at)
            for (int a = 0; a < RetinaFaceNetwork::kAnchors; ++a) {
                for (int d = 0; d < 4; ++d)
                    out.push_back(planes.plane(RetinaFaceNetwork::kBoxPlanes + 4 * a + d)[at]);
                for (int d = 0; d < 2; ++d)
                    out.push_back(planes.plane(RetinaFaceNetwork::kClassPlanes + 2 * a + d)[at]);
                for (int d = 0; d < 10; ++d)
                    out.push_back(planes.plane(RetinaFaceNetwork::kLandmarkPlanes + 10 * a + d)[at]);
            }
    return out;
}

} // namespace

void RetinaFaceNetworkTest::heads_match_pytorch_data()
{
    QTest::addColumn<QString>("weights");
    QTest::addColumn<QString>("reference");
    QTest::addColumn<int>("pyramid");
    QTest::newRow("ReLU, zip") << "det-tiny.pth"
                               << "det-tiny.heads.f32" << 68;
    QTest::newRow("ReLU, legacy with module. names") << "det-tiny-legacy.pth"
                                                     << "det-tiny.heads.f32" << 68;
    QTest::newRow("ReLU, float16") << "det-tiny-float16.pth"
                                   << "det-tiny.heads.f32" << 68;
    QTest::newRow("leaky ReLU, 32 wide") << "det-leaky.pth"
                                         << "det-leaky.heads.f32" << 32;
}

void RetinaFaceNetworkTest::heads_match_pytorch()
{
    QFETCH(QString, weights);
    QFETCH(QString, reference);
    QFETCH(int, pyramid);
    const RetinaFaceNetwork net = network(weights);
    QCOMPARE(net.pyramid_width(), pyramid);
    const cv::Mat picture = photo();
    const std::array<FeatureMap, RetinaFaceNetwork::kLevels> heads =
        net.forward(test_context(), whole_input(picture));
    for (int level = 0; level < RetinaFaceNetwork::kLevels; ++level) {
        const int s = RetinaFaceNetwork::kStrides[level];
        QCOMPARE(heads[level].channels, RetinaFaceNetwork::kHeadPlanes);
        QCOMPARE(heads[level].height, (picture.rows + s - 1) / s);
        QCOMPARE(heads[level].width, (picture.cols + s - 1) / s);
    }
    const std::vector<float> ours = in_prior_order(heads);
    const std::vector<float> expected = read_f32(kData + reference);
    QCOMPARE(ours.size(), expected.size());

    // Float rounding through some seventy layers, against the largest value of each kind of output.
    double largest[kValues] = {}, error[kValues] = {};
    for (std::size_t i = 0; i < ours.size(); ++i) {
        const std::size_t kind = i % kValues;
        largest[kind] = std::max(largest[kind], std::fabs(double(expected[i])));
        error[kind] = std::max(error[kind], std::fabs(double(ours[i]) - expected[i]));
    }
    for (int kind = 0; kind < kValues; ++kind)
        QVERIFY2(error[kind] <= 2e-4 * largest[kind],
                 qPrintable(QString("value %1 of a prior: off by %2 (largest %3)")
                                .arg(kind)
                                .arg(error[kind])
                                .arg(largest[kind])));
}

void RetinaFaceNetworkTest::tiles_equal_the_whole_picture_data()
{
    // size: the photograph resized to it; budget: input pixels per tile.
    QTest::addColumn<QSize>("size");
    QTest::addColumn<long long>("budget");
    QTest::addColumn<bool>("whole_run");
    QTest::newRow("tall, in bands") << QSize(200, 1700) << 200LL * 800 << false;
    QTest::newRow("in both directions") << QSize(1100, 1000) << 1100LL * 1000 * 3 / 4 << false;
    QTest::newRow("fits whole") << QSize(300, 200) << 300LL * 200 << true;
}

void RetinaFaceNetworkTest::tiles_equal_the_whole_picture()
{
    QFETCH(QSize, size);
    QFETCH(long long, budget);
    QFETCH(bool, whole_run);
    const RetinaFaceNetwork net = network("det-tiny.pth");
    cv::Mat picture;
    cv::resize(photo(), picture, cv::Size(size.width(), size.height()), 0, 0, cv::INTER_CUBIC);
    const std::array<FeatureMap, RetinaFaceNetwork::kLevels> whole =
        net.forward(test_context(), whole_input(picture));

    std::array<FeatureMap, RetinaFaceNetwork::kLevels> tiled;
    for (int level = 0; level < RetinaFaceNetwork::kLevels; ++level)
        tiled[level] = FeatureMap(whole[level].channels, whole[level].height, whole[level].width);
    std::array<std::vector<int>, RetinaFaceNetwork::kLevels> visits;
    for (int level = 0; level < RetinaFaceNetwork::kLevels; ++level)
        visits[level].assign(whole[level].plane_size(), 0);
    long long largest_read = 0;
    int windows = 0;
    const auto read = [&](int x, int y, int w, int h) {
        largest_read = std::max(largest_read, 1LL * w * h);
        return RetinaFaceDetector::network_input(test_context(), picture, cv::Rect(x, y, w, h));
    };
    net.forward_tiled(test_context(), picture.rows, picture.cols, read, budget,
                      [&](const RetinaFaceNetwork::HeadWindow& w) {
                          ++windows;
                          FeatureMap& target = tiled[w.level];
                          for (int c = 0; c < w.planes.channels; ++c)
                              for (int r = 0; r < w.planes.height; ++r)
                                  for (int x = 0; x < w.planes.width; ++x) {
                                      const std::size_t at =
                                          std::size_t(w.row0 + r) * target.width + w.col0 + x;
                                      target.plane(c)[at] =
                                          w.planes.plane(c)[std::size_t(r) * w.planes.width + x];
                                      visits[w.level][at] += c == 0;
                                  }
                      });
    QCOMPARE(windows == RetinaFaceNetwork::kLevels, whole_run);
    QVERIFY(largest_read <= budget);
    for (int level = 0; level < RetinaFaceNetwork::kLevels; ++level) {
        QVERIFY2(std::all_of(visits[level].begin(), visits[level].end(), [](int n) { return n == 1; }),
                 "every position handed on exactly once");
        // The same inputs reach every position; the matrix products' blocking differs with the map's size,
        // which rounds differently everywhere alike (about 1e-5 of the largest value). A cut reaching a
        // position would change it by orders of magnitude more.
        double largest = 0, error = 0;
        for (std::size_t i = 0; i < whole[level].data.size(); ++i) {
            largest = std::max(largest, std::fabs(double(whole[level].data[i])));
            error = std::max(error, std::fabs(double(tiled[level].data[i]) - whole[level].data[i]));
        }
        QVERIFY2(error <= 3e-5 * largest, qPrintable(QString("level %1: off by %2").arg(level).arg(error)));
    }
}

void RetinaFaceNetworkTest::context_reaches_past_the_receptive_field()
{
    // What a tile hands on must lie beyond the reach of its cuts. The network's own reach: change every
    // input row from some row on and see which positions of the first 32 rows change.
    const RetinaFaceNetwork net = network("det-tiny.pth");
    const int context = RetinaFaceNetwork::context_pixels();
    QCOMPARE(context % 32, 0);
    cv::Mat picture;
    cv::resize(photo(), picture, cv::Size(64, context + 160), 0, 0, cv::INTER_CUBIC);
    FeatureMap input = whole_input(picture);
    const auto reference = net.forward(test_context(), input);
    // Rows from 32 + context on changed: those positions keep their values...
    FeatureMap changed = input;
    for (int c = 0; c < 3; ++c)
        for (std::size_t i = std::size_t(32 + context) * input.width; i < input.plane_size(); ++i)
            changed.plane(c)[i] = -changed.plane(c)[i];
    const auto far = net.forward(test_context(), changed);
    // ...and a change at half that distance reaches them (the context is not far too large).
    FeatureMap nearer = input;
    for (int c = 0; c < 3; ++c)
        for (std::size_t i = std::size_t(32 + context / 2) * input.width; i < input.plane_size(); ++i)
            nearer.plane(c)[i] = -nearer.plane(c)[i];
    const auto near = net.forward(test_context(), nearer);
    bool near_reached = false;
    for (int level = 0; level < RetinaFaceNetwork::kLevels; ++level) {
        const int rows = 32 / RetinaFaceNetwork::kStrides[level];
        for (int c = 0; c < reference[level].channels; ++c)
            for (std::size_t i = 0; i < std::size_t(rows) * reference[level].width; ++i) {
                QCOMPARE(far[level].plane(c)[i], reference[level].plane(c)[i]);
                near_reached = near_reached || near[level].plane(c)[i] != reference[level].plane(c)[i];
            }
    }
    QVERIFY(near_reached);
}

QTEST_GUILESS_MAIN(RetinaFaceNetworkTest)
#include "RetinaFaceNetworkTest.moc"
