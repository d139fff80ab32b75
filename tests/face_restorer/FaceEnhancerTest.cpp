#include "FaceEnhancer.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <QtTest>

#include <stdexcept>

// The restoration of one crop: it must remove noise, sharpen soft edges, and the stronger
// architecture must do more of both.
class FaceEnhancerTest : public QObject
{
    Q_OBJECT

private slots:
    void removesNoiseFromSmoothSkin_data();
    void removesNoiseFromSmoothSkin();
    void steepensSoftEdge_data();
    void steepensSoftEdge();
    void restoreFormerIsStrongerThanClean();
};

namespace {

void addArchitectures()
{
    QTest::addColumn<QString>("arch");
    QTest::newRow("clean") << "clean";
    QTest::newRow("RestoreFormer") << "RestoreFormer";
}

FaceEnhancer enhancer(const QString& arch)
{
    return FaceEnhancer(arch.toStdString());
}

double steepestStep(const cv::Mat& bgr)
{
    cv::Mat grey, dx;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    cv::Sobel(grey, dx, CV_32F, 1, 0);
    double hi = 0;
    cv::minMaxLoc(cv::abs(dx), nullptr, &hi);
    return hi;
}

} // namespace

void FaceEnhancerTest::removesNoiseFromSmoothSkin_data()
{
    addArchitectures();
}

void FaceEnhancerTest::removesNoiseFromSmoothSkin()
{
    QFETCH(QString, arch);
    // Skin tone with sensor-like noise, enlarged as the engine enlarges crops before restoring them.
    cv::Mat small(100, 100, CV_8UC3, cv::Scalar(120, 150, 200));
    cv::Mat noise(small.size(), CV_16SC3);
    cv::randn(noise, 0, 7);
    small.convertTo(small, CV_16SC3);
    cv::Mat noisy16 = small + noise, noisy;
    noisy16.convertTo(noisy, CV_8UC3);
    cv::resize(noisy, noisy, cv::Size(), 2, 2, cv::INTER_LANCZOS4);

    const cv::Mat out = enhancer(arch).enhance(noisy);
    QCOMPARE(out.type(), CV_8UC3);
    QCOMPARE(out.size(), noisy.size());
    cv::Scalar meanIn, sdIn, meanOut, sdOut;
    cv::meanStdDev(noisy, meanIn, sdIn);
    cv::meanStdDev(out, meanOut, sdOut);
    for (int c = 0; c < 3; ++c) {
        QVERIFY2(sdOut[c] < 0.5 * sdIn[c], qPrintable(QString("noise %1 -> %2").arg(sdIn[c]).arg(sdOut[c])));
        QVERIFY2(std::abs(meanOut[c] - meanIn[c]) < 6, "the skin tone shifted");
    }
}

void FaceEnhancerTest::steepensSoftEdge_data()
{
    addArchitectures();
}

void FaceEnhancerTest::steepensSoftEdge()
{
    QFETCH(QString, arch);
    cv::Mat edge(160, 160, CV_8UC3, cv::Scalar(60, 70, 90));
    edge.colRange(80, 160).setTo(cv::Scalar(170, 180, 200));
    cv::GaussianBlur(edge, edge, cv::Size(), 3.0);

    const cv::Mat out = enhancer(arch).enhance(edge);
    QVERIFY2(steepestStep(out) > 1.12 * steepestStep(edge),
             qPrintable(QString("edge %1 -> %2").arg(steepestStep(edge)).arg(steepestStep(out))));
}

void FaceEnhancerTest::restoreFormerIsStrongerThanClean()
{
    const cv::Mat photo = cv::imread(OPENCV_SAMPLE_DIR "/basketball1.png", cv::IMREAD_COLOR);
    QVERIFY2(!photo.empty(), "sample photograph missing (opencv-doc)");
    cv::Mat face;
    cv::resize(photo(cv::Rect(58, 77, 69, 69)), face, cv::Size(), 2, 2, cv::INTER_LANCZOS4);

    const double clean = cv::norm(enhancer("clean").enhance(face), face, cv::NORM_L1);
    const double strong = cv::norm(enhancer("RestoreFormer").enhance(face), face, cv::NORM_L1);
    QVERIFY2(clean > 0 && strong > 1.2 * clean,
             qPrintable(QString("clean %1, RestoreFormer %2").arg(clean).arg(strong)));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, FaceEnhancer("restoreformer"));
}

QTEST_APPLESS_MAIN(FaceEnhancerTest)
#include "FaceEnhancerTest.moc"
