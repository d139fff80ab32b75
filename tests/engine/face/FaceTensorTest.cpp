// Between 8-bit crops and the networks' tensors, checked against the reference outputs' own 8-bit forms.
#include "face/FaceTensor.h"
#include "../EngineTestData.h"

#include <QtTest>

#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <limits>

namespace {

const QString networks = QStringLiteral(QUORVEL_TEST_DATA_DIR "/engine");

} // namespace

class FaceTensorTest : public QObject
{
    Q_OBJECT

private slots:
    void input_is_rgb_in_minus_one_to_one_data();
    void input_is_rgb_in_minus_one_to_one();
    void every_level_survives_the_round_trip();
    void output_matches_the_reference_pictures_data();
    void output_matches_the_reference_pictures();
    void output_is_clamped_data();
    void output_is_clamped();
};

void FaceTensorTest::input_is_rgb_in_minus_one_to_one_data()
{
    QTest::addColumn<int>("blue");
    QTest::addColumn<int>("green");
    QTest::addColumn<int>("red");
    QTest::newRow("black") << 0 << 0 << 0;
    QTest::newRow("white") << 255 << 255 << 255;
    QTest::newRow("pure red") << 0 << 0 << 255;
    QTest::newRow("pure blue") << 255 << 0 << 0;
    QTest::newRow("mixed") << 17 << 128 << 200;
}

void FaceTensorTest::input_is_rgb_in_minus_one_to_one()
{
    QFETCH(int, blue);
    QFETCH(int, green);
    QFETCH(int, red);
    cv::Mat crop(3, 4, CV_8UC3, cv::Scalar(blue, green, red));
    const FeatureMap map = FaceTensor::from_crop(crop);
    QCOMPARE(map.channels, 3);
    QCOMPARE(map.height, 3);
    QCOMPARE(map.width, 4);
    const int expected[3] = {red, green, blue};
    for (int c = 0; c < 3; ++c)
        for (std::size_t i = 0; i < map.plane_size(); ++i)
            QCOMPARE(map.plane(c)[i], (float(expected[c]) / 255.0f - 0.5f) / 0.5f);
}

void FaceTensorTest::every_level_survives_the_round_trip()
{
    // Each of the 256 levels in each channel, differently per channel so that a swap shows.
    cv::Mat crop(16, 16, CV_8UC3);
    for (int i = 0; i < 256; ++i)
        crop.at<cv::Vec3b>(i / 16, i % 16) = cv::Vec3b(uchar(i), uchar(255 - i), uchar((i * 7) % 256));
    const cv::Mat back = FaceTensor::to_crop(FaceTensor::from_crop(crop));
    QCOMPARE(cv::norm(back, crop, cv::NORM_INF), 0.0);
}

void FaceTensorTest::output_matches_the_reference_pictures_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("clean") << "clean-narrow";
    QTest::newRow("RestoreFormer") << "restoreformer-narrow";
}

void FaceTensorTest::output_matches_the_reference_pictures()
{
    QFETCH(QString, name);
    const FeatureMap output = read_f32(networks + "/" + name + ".expected.f32", 3, 512, 512);
    QVERIFY2(!output.data.empty(), "reference output missing or of the wrong size");
    const cv::Mat expected =
        cv::imread((networks + "/" + name + ".expected.png").toStdString(), cv::IMREAD_COLOR);
    QVERIFY(!expected.empty());
    QCOMPARE(cv::norm(FaceTensor::to_crop(output), expected, cv::NORM_INF), 0.0);
}

void FaceTensorTest::output_is_clamped_data()
{
    QTest::addColumn<float>("value");
    QTest::addColumn<int>("level");
    QTest::newRow("far below") << -7.5f << 0;
    QTest::newRow("just below") << -1.0001f << 0;
    QTest::newRow("far above") << 3.0f << 255;
    QTest::newRow("infinite") << std::numeric_limits<float>::infinity() << 255;
    QTest::newRow("not a number") << std::numeric_limits<float>::quiet_NaN() << 0;
    QTest::newRow("zero") << 0.0f << 128;
}

void FaceTensorTest::output_is_clamped()
{
    QFETCH(float, value);
    QFETCH(int, level);
    FeatureMap map(3, 2, 2);
    std::fill(map.data.begin(), map.data.end(), value);
    const cv::Mat crop = FaceTensor::to_crop(map);
    QCOMPARE(crop.at<cv::Vec3b>(1, 1), cv::Vec3b(uchar(level), uchar(level), uchar(level)));
}

QTEST_APPLESS_MAIN(FaceTensorTest)
#include "FaceTensorTest.moc"
