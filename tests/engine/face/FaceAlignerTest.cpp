// Alignment: the fitted transform, the crop it gives, and what lies outside the picture.
#include "face/FaceAligner.h"

#include <QtTest>

#include <opencv2/imgproc.hpp>

#include <cmath>

namespace {

// Landmarks that a picture-to-crop similarity (scale, turn, shift) puts exactly onto the template.
FaceLandmarks landmarks_for(double scale, double degrees, cv::Point2d shift)
{
    const double a = degrees * CV_PI / 180.0;
    const cv::Matx22d turn(std::cos(a), -std::sin(a), std::sin(a), std::cos(a));
    FaceLandmarks face;
    for (std::size_t i = 0; i < face.points.size(); ++i) {
        const cv::Vec2d t(FaceAligner::face_template()[i].x - shift.x,
                          FaceAligner::face_template()[i].y - shift.y);
        const cv::Vec2d p = turn.t() * t * (1.0 / scale);
        face.points[i] = cv::Point2d(p[0], p[1]);
    }
    return face;
}

cv::Point2d apply(const cv::Mat& m, cv::Point2d p)
{
    return {m.at<double>(0, 0) * p.x + m.at<double>(0, 1) * p.y + m.at<double>(0, 2),
            m.at<double>(1, 0) * p.x + m.at<double>(1, 1) * p.y + m.at<double>(1, 2)};
}

} // namespace

class FaceAlignerTest : public QObject
{
    Q_OBJECT

private slots:
    void fit_puts_the_landmarks_on_the_template_data();
    void fit_puts_the_landmarks_on_the_template();
    void crop_shows_the_landmarks_where_the_template_has_them();
    void outside_the_picture_is_the_border_colour();
    void coincident_landmarks_give_no_transform();
};

void FaceAlignerTest::fit_puts_the_landmarks_on_the_template_data()
{
    QTest::addColumn<double>("scale");
    QTest::addColumn<double>("degrees");
    QTest::addColumn<QPointF>("shift");
    QTest::addColumn<int>("moved");
    QTest::newRow("small upright face") << 4.0 << 0.0 << QPointF(-300, -120) << -1;
    QTest::newRow("large turned face") << 0.2 << 20.0 << QPointF(30, -90) << -1;
    QTest::newRow("turned the other way") << 1.3 << -35.0 << QPointF(10, 40) << -1;
    // The fit is robust: one landmark far off leaves the other four on the template.
    QTest::newRow("nose far off") << 2.0 << 5.0 << QPointF(-100, -50) << 2;
}

void FaceAlignerTest::fit_puts_the_landmarks_on_the_template()
{
    QFETCH(double, scale);
    QFETCH(double, degrees);
    QFETCH(QPointF, shift);
    QFETCH(int, moved);
    FaceLandmarks face = landmarks_for(scale, degrees, cv::Point2d(shift.x(), shift.y()));
    if (moved >= 0)
        face.points[std::size_t(moved)] += cv::Point2d(40.0 / scale, -25.0 / scale);

    const cv::Mat to_crop = FaceAligner::picture_to_crop(face);
    QCOMPARE(to_crop.rows, 2);
    QCOMPARE(to_crop.cols, 3);
    QCOMPARE(to_crop.type(), CV_64F);
    // A similarity: equal scales, a pure turn.
    QVERIFY(std::abs(to_crop.at<double>(0, 0) - to_crop.at<double>(1, 1)) < 1e-9);
    QVERIFY(std::abs(to_crop.at<double>(0, 1) + to_crop.at<double>(1, 0)) < 1e-9);
    for (std::size_t i = 0; i < face.points.size(); ++i) {
        if (int(i) == moved)
            continue;
        const double miss = cv::norm(apply(to_crop, face.points[i]) - FaceAligner::face_template()[i]);
        QVERIFY2(miss < 0.05, qPrintable(QString("landmark %1 lands %2 px off").arg(i).arg(miss)));
    }
}

void FaceAlignerTest::crop_shows_the_landmarks_where_the_template_has_them()
{
    // A dark picture with a bright dot of a colour of its own at each landmark.
    const FaceLandmarks face = landmarks_for(2.5, 12.0, cv::Point2d(-200, -60));
    cv::Mat picture(300, 400, CV_8UC3, cv::Scalar(20, 20, 20));
    const cv::Scalar colours[5] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}, {0, 255, 255}};
    for (std::size_t i = 0; i < 5; ++i)
        cv::circle(picture, cv::Point(cvRound(face.points[i].x), cvRound(face.points[i].y)), 2, colours[i],
                   cv::FILLED);

    const cv::Mat crop = FaceAligner::crop(picture, FaceAligner::picture_to_crop(face));
    QCOMPARE(crop.size(), cv::Size(512, 512));
    QCOMPARE(crop.type(), CV_8UC3);
    for (std::size_t i = 0; i < 5; ++i) {
        const cv::Point at(cvRound(FaceAligner::face_template()[i].x),
                           cvRound(FaceAligner::face_template()[i].y));
        const cv::Vec3b seen = crop.at<cv::Vec3b>(at);
        for (int c = 0; c < 3; ++c)
            QVERIFY2(std::abs(int(seen[c]) - int(colours[i][c])) < 60,
                     qPrintable(QString("landmark %1: channel %2 is %3").arg(i).arg(c).arg(seen[c])));
    }
}

void FaceAlignerTest::outside_the_picture_is_the_border_colour()
{
    // A face in the picture's top-left corner: the crop's top-left lies outside the picture.
    const FaceLandmarks face = landmarks_for(4.0, 0.0, cv::Point2d(100, 100));
    const cv::Mat picture(200, 200, CV_8UC3, cv::Scalar(10, 200, 30));
    const cv::Mat crop = FaceAligner::crop(picture, FaceAligner::picture_to_crop(face));
    QCOMPARE(crop.at<cv::Vec3b>(0, 0), cv::Vec3b(135, 133, 132));
    QCOMPARE(crop.at<cv::Vec3b>(511, 511), cv::Vec3b(10, 200, 30));
}

void FaceAlignerTest::coincident_landmarks_give_no_transform()
{
    FaceLandmarks face;
    face.points.fill(cv::Point2d(50, 50));
    QVERIFY(FaceAligner::picture_to_crop(face).empty());
}

QTEST_APPLESS_MAIN(FaceAlignerTest)
#include "FaceAlignerTest.moc"
