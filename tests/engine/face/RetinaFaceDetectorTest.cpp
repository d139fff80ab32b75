#include "face/RetinaFaceDetector.h"

#include "../EngineTestData.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <QtTest>

#include <cmath>
#include <stdexcept>

// The detector whole: its faces on a photograph against PyTorch's selection (threshold 0.97, NMS 0.4, the
// eye check) for each checkpoint form, the same faces whatever the picture's kind or its tiling, and the
// refusal of files that are no detector.
class RetinaFaceDetectorTest : public QObject
{
    Q_OBJECT

private slots:
    void faces_match_pytorch_data();
    void faces_match_pytorch();
    void picture_kinds_give_the_same_faces_data();
    void picture_kinds_give_the_same_faces();
    void tiles_find_the_same_faces();
    void pictures_without_room_for_faces();
    void a_stop_ends_the_run_when_it_comes();
    void refuses_data();
    void refuses();
};

namespace {

const QString kData = QStringLiteral(QUORVEL_TEST_DATA_DIR "/engine/detector/");

cv::Mat photo()
{
    const cv::Mat picture = cv::imread((kData + "photo.png").toStdString(), cv::IMREAD_COLOR);
    if (picture.empty())
        qFatal("cannot read the photograph");
    return picture;
}

// Four copies of the photograph, mirrored, in a 2 x 2 mosaic.
cv::Mat mosaic_of(const cv::Mat& one)
{
    cv::Mat top, bottom, mosaic, mirrored;
    cv::flip(one, mirrored, 1);
    cv::hconcat(one, mirrored, top);
    cv::flip(top, bottom, 0);
    cv::vconcat(top, bottom, mosaic);
    return mosaic;
}

std::filesystem::path weights(const char* name = "det-tiny.pth")
{
    return std::filesystem::u8path((kData + name).toStdString());
}

// x1 y1 x2 y2 score x0 y0 ... x4 y4
std::array<double, 15> row_of(const FaceLandmarks& face)
{
    std::array<double, 15> row{face.box.x, face.box.y, face.box.x + face.box.width,
                               face.box.y + face.box.height, face.score};
    for (int p = 0; p < 5; ++p) {
        row[5 + 2 * p] = face.points[p].x;
        row[6 + 2 * p] = face.points[p].y;
    }
    return row;
}

void compare_faces(const std::vector<FaceLandmarks>& actual, const std::vector<FaceLandmarks>& expected,
                   double tolerance)
{
    QCOMPARE(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const auto a = row_of(actual[i]), e = row_of(expected[i]);
        for (int k = 0; k < 15; ++k)
            QVERIFY2(std::fabs(a[k] - e[k]) <= tolerance,
                     qPrintable(QString("face %1, value %2: %3, not %4").arg(i).arg(k).arg(a[k]).arg(e[k])));
    }
}

} // namespace

void RetinaFaceDetectorTest::faces_match_pytorch_data()
{
    QTest::addColumn<QString>("file");
    QTest::newRow("zip") << "det-tiny.pth";
    QTest::newRow("legacy, module. names") << "det-tiny-legacy.pth";
    QTest::newRow("float16") << "det-tiny-float16.pth";
}

void RetinaFaceDetectorTest::faces_match_pytorch()
{
    // The fixture's face scores were raised so that 28 priors pass 0.97, with a gap of 2.5e-3 in score
    // either side of it; NMS leaves 19 of them, the eye check drops none.
    QFETCH(QString, file);
    const RetinaFaceDetector detector(weights(file.toUtf8().constData()));
    const std::vector<FaceLandmarks> faces = detector.detect(test_context(), photo());
    const std::vector<float> expected = read_f32(kData + "det-tiny.detections.f32");
    QCOMPARE(faces.size() * 15, expected.size());
    QVERIFY(faces.size() > 10);
    for (std::size_t i = 0; i < faces.size(); ++i) {
        const auto row = row_of(faces[i]);
        // Pixels to float rounding, which the box size's exponential carries over in proportion to the box;
        // scores closely.
        const double extent = std::fabs(row[2] - row[0]) + std::fabs(row[3] - row[1]);
        for (int k = 0; k < 15; ++k) {
            const double tolerance = k == 4 ? 5e-5 : 2e-3 + 5e-5 * extent;
            QVERIFY2(std::fabs(row[k] - expected[i * 15 + k]) <= tolerance,
                     qPrintable(QString("face %1, value %2: %3, not %4")
                                    .arg(i)
                                    .arg(k)
                                    .arg(row[k])
                                    .arg(expected[i * 15 + k])));
        }
        if (i > 0)
            QVERIFY(faces[i].score <= faces[i - 1].score);
    }
}

void RetinaFaceDetectorTest::picture_kinds_give_the_same_faces_data()
{
    // kind: the photograph turned into another kind of picture that holds the same B, G, R values.
    QTest::addColumn<QString>("kind");
    QTest::newRow("grey") << "grey";
    QTest::newRow("with alpha") << "alpha";
    QTest::newRow("16 bits") << "16";
}

void RetinaFaceDetectorTest::picture_kinds_give_the_same_faces()
{
    QFETCH(QString, kind);
    const RetinaFaceDetector detector(weights());
    cv::Mat colour = photo();
    cv::Mat other;
    if (kind == "grey") {
        cv::cvtColor(colour, other, cv::COLOR_BGR2GRAY);
        cv::cvtColor(other, colour, cv::COLOR_GRAY2BGR); // the three equal channels it stands for
    } else if (kind == "alpha") {
        cv::cvtColor(colour, other, cv::COLOR_BGR2BGRA);
        other.forEach<cv::Vec4b>([](cv::Vec4b& p, const int* at) { p[3] = uchar(at[1] * 7); });
    } else {
        colour.convertTo(other, CV_16U, 257.0); // 255 / 65535 brings it back
    }
    compare_faces(detector.detect(test_context(), other), detector.detect(test_context(), colour),
                  kind == "16" ? 1e-3 : 0.0);
}

void RetinaFaceDetectorTest::tiles_find_the_same_faces()
{
    // Four copies of the photograph, mirrored, in a 2 x 2 mosaic: the tiled run must find every face at
    // the same place as the whole-picture run, in all four quarters.
    const cv::Mat one = photo();
    const cv::Mat mosaic = mosaic_of(one);
    const RetinaFaceDetector whole(weights());
    RetinaFaceDetector::Options small;
    small.max_tile_pixels = 700 * 400;
    const RetinaFaceDetector tiled(weights(), small);
    const std::vector<FaceLandmarks> faces = whole.detect(test_context(), mosaic);
    compare_faces(tiled.detect(test_context(), mosaic), faces, 1e-3);
    int quarters = 0;
    for (int q = 0; q < 4; ++q) {
        const cv::Rect2d quarter((q % 2) * one.cols, (q / 2) * one.rows, one.cols, one.rows);
        quarters += std::any_of(faces.begin(), faces.end(),
                                [&](const FaceLandmarks& f) { return quarter.contains(f.points[2]); });
    }
    QCOMPARE(quarters, 4);
}

void RetinaFaceDetectorTest::a_stop_ends_the_run_when_it_comes()
{
    // Asked between the network's blocks, tile after tile: the run ends at the first "stop", the first
    // question, one in the middle or the last.
    RetinaFaceDetector::Options small;
    small.max_tile_pixels = 700 * 400;
    const RetinaFaceDetector tiled(weights(), small);
    const cv::Mat mosaic = mosaic_of(photo());
    int asked = 0;
    QVERIFY(!tiled.detect(test_context(), mosaic, Cancellation([&asked] { return ++asked < 0; })).empty());
    QVERIFY(asked >= 16); // at least the sixteen blocks of one run
    for (const int stop_at : {1, asked / 2, asked}) {
        int count = 0;
        QVERIFY_THROWS_EXCEPTION(Cancelled, tiled.detect(test_context(), mosaic,
                                                         Cancellation([&] { return ++count >= stop_at; })));
        QCOMPARE(count, stop_at);
    }
}

void RetinaFaceDetectorTest::pictures_without_room_for_faces()
{
    // Nothing to find, but a run all the same: empty, one pixel, a thin line, a flat grey picture.
    const RetinaFaceDetector detector(weights());
    QVERIFY(detector.detect(test_context(), cv::Mat()).empty());
    for (const cv::Size size : {cv::Size(1, 1), cv::Size(1, 600), cv::Size(600, 1), cv::Size(64, 48)}) {
        const cv::Mat flat(size, CV_8UC3, cv::Scalar(120, 120, 120));
        for (const FaceLandmarks& face : detector.detect(test_context(), flat))
            QVERIFY(face.score > RetinaFaceDetector::kScoreThreshold);
    }
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, detector.detect(test_context(), cv::Mat(4, 4, CV_32FC3)));
}

void RetinaFaceDetectorTest::refuses_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");
    QTest::newRow("no such file") << kData + "absent.pth"
                                  << "cannot open";
    QTest::newRow("a restoration network")
        << QStringLiteral(QUORVEL_TEST_DATA_DIR "/engine/clean-tiny.pth")
        << "is not a face detector's: the weights lack the parameter \"body.conv1.weight\"";
    QTest::newRow("a picture") << kData + "photo.png"
                               << "not a PyTorch checkpoint";
}

void RetinaFaceDetectorTest::refuses()
{
    QFETCH(QString, path);
    QFETCH(QString, expected);
    try {
        const RetinaFaceDetector detector(std::filesystem::u8path(path.toStdString()));
        QFAIL("loaded");
    } catch (const std::runtime_error& error) {
        const QString message = QString::fromUtf8(error.what());
        QVERIFY2(message.contains(expected), qPrintable(message));
        QVERIFY2(message.contains(QFileInfo(path).fileName()), qPrintable(message));
    }
}

QTEST_GUILESS_MAIN(RetinaFaceDetectorTest)
#include "RetinaFaceDetectorTest.moc"
