#include "FeatherBlender.h"

#include <opencv2/imgproc.hpp>

#include <QtTest>

// The feathered paste: a soft edge with no step, and not one pixel changed outside it.
class FeatherBlenderTest : public QObject
{
    Q_OBJECT

private slots:
    void maskFallsSmoothlyToZero_data();
    void maskFallsSmoothlyToZero();
    void pasteTouchesOnlyWeightedPixels_data();
    void pasteTouchesOnlyWeightedPixels();
};

void FeatherBlenderTest::maskFallsSmoothlyToZero_data()
{
    QTest::addColumn<QSize>("size");
    QTest::newRow("square") << QSize(128, 128);
    QTest::newRow("wide, odd") << QSize(201, 97);
    QTest::newRow("tall") << QSize(60, 150);
    QTest::newRow("large") << QSize(700, 700);
}

void FeatherBlenderTest::maskFallsSmoothlyToZero()
{
    QFETCH(QSize, size);
    const cv::Mat m = FeatherBlender::mask(cv::Size(size.width(), size.height()));
    QCOMPARE(m.type(), CV_32FC1);
    QCOMPARE(m.cols, size.width());
    QCOMPARE(m.rows, size.height());

    double lo = 0, hi = 0;
    cv::minMaxLoc(m, &lo, &hi);
    QVERIFY(lo >= 0.0 && hi <= 1.0 + 1e-6);
    QVERIFY2(m.at<float>(m.rows / 2, m.cols / 2) > 0.999f, "the middle is not fully the patch");

    // An outline of exact zeros.
    QCOMPARE(cv::countNonZero(m.row(0)) + cv::countNonZero(m.row(m.rows - 1)) + cv::countNonZero(m.col(0)) +
                 cv::countNonZero(m.col(m.cols - 1)),
             0);

    // No step: between neighbours the weight moves by a fraction of the feather width, while a hard edge
    // would jump by 1.
    const int side = std::min(size.width(), size.height());
    cv::Mat dx, dy;
    cv::absdiff(m.colRange(1, m.cols), m.colRange(0, m.cols - 1), dx);
    cv::absdiff(m.rowRange(1, m.rows), m.rowRange(0, m.rows - 1), dy);
    double stepX = 0, stepY = 0;
    cv::minMaxLoc(dx, nullptr, &stepX);
    cv::minMaxLoc(dy, nullptr, &stepY);
    const double allowed = 16.0 / side;
    QVERIFY2(std::max(stepX, stepY) < allowed, qPrintable(QString("step %1").arg(std::max(stepX, stepY))));
}

void FeatherBlenderTest::pasteTouchesOnlyWeightedPixels_data()
{
    QTest::addColumn<QRect>("where");
    QTest::newRow("inside") << QRect(40, 30, 90, 70);
    QTest::newRow("against the corner") << QRect(0, 0, 64, 64);
    QTest::newRow("too small to feather") << QRect(10, 10, 4, 4);
}

void FeatherBlenderTest::pasteTouchesOnlyWeightedPixels()
{
    QFETCH(QRect, where);
    cv::Mat canvas(160, 200, CV_8UC3);
    cv::randu(canvas, 0, 200);
    const cv::Mat before = canvas.clone();
    const cv::Mat patch(where.height(), where.width(), CV_8UC3, cv::Scalar(255, 255, 255));
    FeatherBlender::paste(patch, canvas, cv::Point(where.x(), where.y()));

    const cv::Rect roi(where.x(), where.y(), where.width(), where.height());
    cv::Mat weight = cv::Mat::zeros(canvas.size(), CV_32FC1);
    FeatherBlender::mask(roi.size()).copyTo(weight(roi));
    for (int y = 0; y < canvas.rows; ++y) {
        for (int x = 0; x < canvas.cols; ++x) {
            const float w = weight.at<float>(y, x);
            const cv::Vec3b got = canvas.at<cv::Vec3b>(y, x), old = before.at<cv::Vec3b>(y, x);
            for (int c = 0; c < 3; ++c) {
                const double expected = old[c] + (255.0 - old[c]) * w;
                if (std::abs(got[c] - expected) > 0.51)
                    QFAIL(qPrintable(
                        QString("pixel %1,%2 is %3, expected %4").arg(x).arg(y).arg(got[c]).arg(expected)));
            }
        }
    }
    if (roi.width >= 16)
        QVERIFY(canvas.at<cv::Vec3b>(roi.y + roi.height / 2, roi.x + roi.width / 2) ==
                cv::Vec3b(255, 255, 255));
}

QTEST_APPLESS_MAIN(FeatherBlenderTest)
#include "FeatherBlenderTest.moc"
