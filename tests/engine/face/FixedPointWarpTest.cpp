// Warping a row piece at a time gives exactly what OpenCV's whole-picture bilinear warp gives.
#include "face/FixedPointWarp.h"

#include <QtTest>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <vector>

Q_DECLARE_METATYPE(cv::Matx23d)

namespace {

cv::Matx23d similarity(double scale, double degrees, cv::Point2d shift)
{
    const double a = degrees * CV_PI / 180.0;
    return {scale * std::cos(a), -scale * std::sin(a), shift.x,
            scale * std::sin(a), scale * std::cos(a),  shift.y};
}

} // namespace

class FixedPointWarpTest : public QObject
{
    Q_OBJECT

private slots:
    void rows_match_the_whole_picture_warp_data();
    void rows_match_the_whole_picture_warp();
};

void FixedPointWarpTest::rows_match_the_whole_picture_warp_data()
{
    QTest::addColumn<cv::Matx23d>("forward");
    QTest::addColumn<cv::Size>("destination");
    // Enlarging, shrinking, turned, cut by every edge, and a transform with uneven axes.
    QTest::newRow("face enlarged x3, turned") << similarity(0.64, 12, {150, 90}) << cv::Size(600, 500);
    QTest::newRow("face shrunk, cut by the left and top")
        << similarity(0.21, -33, {-40, -25}) << cv::Size(130, 90);
    QTest::newRow("face larger than the destination")
        << similarity(2.7, 95, {700, -300}) << cv::Size(640, 400);
    QTest::newRow("sheared") << cv::Matx23d(0.9, 0.3, 17.25, -0.2, 1.4, 3.5) << cv::Size(800, 750);
}

void FixedPointWarpTest::rows_match_the_whole_picture_warp()
{
    QFETCH(cv::Matx23d, forward);
    QFETCH(cv::Size, destination);
    cv::Mat face(512, 512, CV_8UC3), mask(512, 512, CV_64F);
    cv::RNG rng(5);
    rng.fill(face, cv::RNG::UNIFORM, 0, 256);
    rng.fill(mask, cv::RNG::UNIFORM, 0.0, 1.0);

    cv::Mat whole_face, whole_mask;
    cv::warpAffine(face, whole_face, cv::Mat(forward), destination, cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
    cv::warpAffine(mask, whole_mask, cv::Mat(forward), destination, cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);

    const FixedPointWarp warp(forward);
    const cv::Rect reach = warp.reach(face.size(), destination);
    // Nothing outside the reach.
    cv::Mat outside = whole_mask.clone();
    outside(reach).setTo(0.0);
    QCOMPARE(cv::countNonZero(outside), 0);
    QVERIFY(cv::countNonZero(whole_mask) > 0);

    // Row pieces starting anywhere: every value the same as the library's, to the last bit.
    std::vector<unsigned char> pixels;
    std::vector<double> values;
    int compared = 0;
    for (int y = reach.y; y < reach.br().y; y += 7) {
        const int x0 = reach.x + (y % 13), count = reach.br().x - x0;
        if (count <= 0)
            continue;
        pixels.resize(std::size_t(3) * count);
        values.resize(std::size_t(count));
        warp.row_8u3(face, y, x0, count, pixels.data());
        warp.row_64f(mask, y, x0, count, values.data());
        QVERIFY(std::equal(pixels.begin(), pixels.end(), whole_face.ptr<unsigned char>(y) + 3 * x0));
        QVERIFY(std::equal(values.begin(), values.end(), whole_mask.ptr<double>(y) + x0));
        compared += count;
    }
    QVERIFY(compared > 1000);
}

QTEST_APPLESS_MAIN(FixedPointWarpTest)
#include "FixedPointWarpTest.moc"
