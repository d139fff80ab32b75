// Pasting back: the enlarged picture's size, where a crop lands, and the blend against the direct recipe.
#include "face/FacePaster.h"
#include "ReferencePaste.h"
#include "face/FaceAligner.h"

#include <QtTest>

#include <opencv2/imgproc.hpp>

Q_DECLARE_METATYPE(cv::Size)

namespace {

// The picture-to-crop transform that is the inverse of a crop-to-picture similarity.
cv::Mat picture_to_crop(double scale, double degrees, cv::Point2d shift)
{
    cv::Mat inverse;
    cv::invertAffineTransform(cv::Mat(ReferencePaste::similarity(scale, degrees, shift)), inverse);
    return inverse;
}

cv::Mat noise(cv::Size size, int seed)
{
    cv::Mat m(size, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(m, m, cv::Size(5, 5), 0);
    return m;
}

} // namespace

class FacePasterTest : public QObject
{
    Q_OBJECT

private slots:
    void canvas_size_data();
    void canvas_size();
    void crop_lands_on_the_enlarged_landmarks_data();
    void crop_lands_on_the_enlarged_landmarks();
    void blend_matches_the_direct_recipe_data();
    void blend_matches_the_direct_recipe();
    void face_off_the_canvas_changes_nothing();
};

void FacePasterTest::canvas_size_data()
{
    QTest::addColumn<cv::Size>("picture");
    QTest::addColumn<int>("upscale");
    QTest::addColumn<cv::Size>("expected");
    QTest::newRow("photo x2") << cv::Size(640, 480) << 2 << cv::Size(1280, 960);
    QTest::newRow("one row x4") << cv::Size(6000, 1) << 4 << cv::Size(24000, 4);
    QTest::newRow("one pixel x3") << cv::Size(1, 1) << 3 << cv::Size(3, 3);
    QTest::newRow("just under 2 GiB") << cv::Size(13377, 13377) << 2 << cv::Size(26754, 26754);
    QTest::newRow("just over 2 GiB") << cv::Size(13378, 13378) << 2 << cv::Size();
    QTest::newRow("far over") << cv::Size(40000, 30000) << 4 << cv::Size();
    QTest::newRow("a very long row") << cv::Size(1 << 30, 1) << 3 << cv::Size();
}

void FacePasterTest::canvas_size()
{
    QFETCH(cv::Size, picture);
    QFETCH(int, upscale);
    QFETCH(cv::Size, expected);
    const FacePaster paster(upscale);
    if (expected.empty()) {
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, paster.canvas_size(picture));
        return;
    }
    QCOMPARE(paster.canvas_size(picture), expected);
}

void FacePasterTest::crop_lands_on_the_enlarged_landmarks_data()
{
    QTest::addColumn<int>("upscale");
    QTest::newRow("x2") << 2;
    QTest::newRow("x3") << 3;
    QTest::newRow("x4") << 4;
}

void FacePasterTest::crop_lands_on_the_enlarged_landmarks()
{
    QFETCH(int, upscale);
    const cv::Mat to_crop = picture_to_crop(0.3, 15, {80, 40});
    const cv::Matx23d to_canvas = FacePaster(upscale).crop_to_canvas(to_crop);
    cv::Mat to_picture;
    cv::invertAffineTransform(to_crop, to_picture);
    for (const cv::Point2d& t : FaceAligner::face_template()) {
        const cv::Point2d in_picture(to_picture.at<double>(0, 0) * t.x + to_picture.at<double>(0, 1) * t.y +
                                         to_picture.at<double>(0, 2),
                                     to_picture.at<double>(1, 0) * t.x + to_picture.at<double>(1, 1) * t.y +
                                         to_picture.at<double>(1, 2));
        const cv::Point2d in_canvas(to_canvas(0, 0) * t.x + to_canvas(0, 1) * t.y + to_canvas(0, 2),
                                    to_canvas(1, 0) * t.x + to_canvas(1, 1) * t.y + to_canvas(1, 2));
        // Enlarged by u, and shifted by half of u, as the original pipeline places an enlarged pixel.
        const cv::Point2d expected = in_picture * double(upscale) + cv::Point2d(0.5, 0.5) * double(upscale);
        QVERIFY(cv::norm(in_canvas - expected) < 1e-9);
    }
}

void FacePasterTest::blend_matches_the_direct_recipe_data()
{
    QTest::addColumn<cv::Mat>("to_crop");
    QTest::addColumn<int>("upscale");
    QTest::addColumn<cv::Size>("picture");
    QTest::addColumn<int>("tolerance");
    // Where the face is no larger in the canvas than in the crop, the mask is the direct recipe's to the
    // float; larger faces are masked on a coarser grid, a few levels off in the soft edge at most.
    QTest::newRow("small face, x2") << picture_to_crop(0.2, 10, {30, 20}) << 2 << cv::Size(200, 160) << 2;
    QTest::newRow("face at the edge, x4")
        << picture_to_crop(0.2, -8, {-30, 10}) << 4 << cv::Size(150, 160) << 2;
    QTest::newRow("large face, x3") << picture_to_crop(0.8, 4, {-60, -40}) << 3 << cv::Size(360, 300) << 6;
}

void FacePasterTest::blend_matches_the_direct_recipe()
{
    QFETCH(cv::Mat, to_crop);
    QFETCH(int, upscale);
    QFETCH(cv::Size, picture);
    QFETCH(int, tolerance);
    const FacePaster paster(upscale);
    const cv::Mat face = noise(cv::Size(512, 512), 1);
    const cv::Mat background = noise(paster.canvas_size(picture), 2);

    cv::Mat ours = background.clone();
    paster.paste(face, to_crop, ours);
    const cv::Mat reference =
        ReferencePaste::blend(face, paster.crop_to_canvas(to_crop), upscale, background);
    QVERIFY(cv::norm(ours, background, cv::NORM_INF) > 50.0);
    const double worst = cv::norm(ours, reference, cv::NORM_INF);
    QVERIFY2(worst <= tolerance, qPrintable(QString("off by %1 levels").arg(worst)));
    const double mean = cv::norm(ours, reference, cv::NORM_L1) / double(ours.total() * 3);
    QVERIFY2(mean < 0.1, qPrintable(QString("off by %1 levels on average").arg(mean)));
}

void FacePasterTest::face_off_the_canvas_changes_nothing()
{
    const FacePaster paster(2);
    const cv::Mat background = noise(cv::Size(300, 200), 3);
    cv::Mat canvas = background.clone();
    paster.paste(noise(cv::Size(512, 512), 4), picture_to_crop(0.2, 0, {900, 20}), canvas);
    QCOMPARE(cv::norm(canvas, background, cv::NORM_INF), 0.0);
}

QTEST_APPLESS_MAIN(FacePasterTest)
#include "FacePasterTest.moc"
