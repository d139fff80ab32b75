// The mask worked out in crop coordinates against the direct recipe on the whole canvas.
#include "face/SoftFaceMask.h"
#include "ReferencePaste.h"

#include <QtTest>

#include <opencv2/imgproc.hpp>

Q_DECLARE_METATYPE(cv::Matx23d)
Q_DECLARE_METATYPE(cv::Size)

namespace {

cv::Mat rendered(const SoftFaceMask& mask, cv::Size canvas)
{
    cv::Mat out;
    mask.render(cv::Rect(0, 0, canvas.width, canvas.height), out);
    return out;
}

cv::Point2d crop_centre_in_canvas(const cv::Matx23d& t)
{
    return {t(0, 0) * 255.5 + t(0, 1) * 255.5 + t(0, 2), t(1, 0) * 255.5 + t(1, 1) * 255.5 + t(1, 2)};
}

} // namespace

class SoftFaceMaskTest : public QObject
{
    Q_OBJECT

private slots:
    void matches_the_direct_recipe_data();
    void matches_the_direct_recipe();
    void is_zero_outside_its_region_and_one_at_the_centre_data();
    void is_zero_outside_its_region_and_one_at_the_centre();
    void face_off_the_canvas_has_no_region();
};

namespace {

void add_faces()
{
    QTest::addColumn<cv::Matx23d>("to_canvas");
    QTest::addColumn<int>("upscale");
    QTest::addColumn<cv::Size>("canvas");
    QTest::addColumn<bool>("exact");
    using ReferencePaste::similarity;
    // Scale = canvas pixels per crop pixel. Up to 1 the grid is the canvas itself and the mask is the direct
    // recipe's but for the warp's rounding of coordinates; above, the grid is coarser.
    QTest::newRow("upright, smaller than the crop, x2")
        << similarity(0.45, 0, {60, 40}) << 2 << cv::Size(360, 320) << true;
    QTest::newRow("turned 25 degrees, x4")
        << similarity(0.6, 25, {200, 10}) << 4 << cv::Size(520, 480) << true;
    QTest::newRow("turned -40 degrees, x3")
        << similarity(0.5, -40, {40, 220}) << 3 << cv::Size(480, 480) << true;
    QTest::newRow("cut by the right edge, x4")
        << similarity(0.8, 0, {300, 50}) << 4 << cv::Size(500, 520) << true;
    QTest::newRow("turned, cut by two edges, x2")
        << similarity(0.9, 15, {-60, 200}) << 2 << cv::Size(420, 560) << true;
    QTest::newRow("tiny, x2") << similarity(0.09, 10, {30, 30}) << 2 << cv::Size(100, 100) << true;
    QTest::newRow("larger than the crop, x2")
        << similarity(1.7, 5, {-40, -60}) << 2 << cv::Size(900, 840) << false;
    QTest::newRow("four times the crop, turned, x2")
        << similarity(4.0, 8, {-300, -250}) << 2 << cv::Size(1600, 1400) << false;
    QTest::newRow("inside, twice the crop, x3")
        << similarity(2.0, 30, {600, 100}) << 3 << cv::Size(1800, 1700) << false;
}

} // namespace

void SoftFaceMaskTest::matches_the_direct_recipe_data()
{
    add_faces();
}

void SoftFaceMaskTest::matches_the_direct_recipe()
{
    QFETCH(cv::Matx23d, to_canvas);
    QFETCH(int, upscale);
    QFETCH(cv::Size, canvas);
    QFETCH(bool, exact);

    int reference_edge = -1;
    const cv::Mat reference = ReferencePaste::mask(to_canvas, upscale, canvas, &reference_edge);
    const SoftFaceMask mask(to_canvas, upscale, canvas);
    QCOMPARE(mask.edge(), reference_edge);

    const cv::Mat ours = rendered(mask, canvas);
    const cv::Mat difference = cv::abs(ours - reference);
    double worst = 0.0;
    cv::Point where;
    cv::minMaxLoc(difference, nullptr, &worst, nullptr, &where);
    const double mean = cv::mean(difference)[0];
    const QString report =
        QString("differs by %1 at (%2, %3), by %4 on average").arg(worst).arg(where.x).arg(where.y).arg(mean);
    if (exact) {
        QVERIFY2(worst < 1e-3, qPrintable(report));
        return;
    }
    // On the coarser grid an edge lands up to a grid pixel away, which shows most where a side of the face
    // crosses the canvas's edge; an erosion or blur at the wrong scale would move the whole edge.
    QVERIFY2(worst < 0.25 && mean < 0.006, qPrintable(report));
}

void SoftFaceMaskTest::is_zero_outside_its_region_and_one_at_the_centre_data()
{
    add_faces();
}

void SoftFaceMaskTest::is_zero_outside_its_region_and_one_at_the_centre()
{
    QFETCH(cv::Matx23d, to_canvas);
    QFETCH(int, upscale);
    QFETCH(cv::Size, canvas);

    const SoftFaceMask mask(to_canvas, upscale, canvas);
    const cv::Rect region = mask.canvas_region();
    QVERIFY(!region.empty());
    QVERIFY((region & cv::Rect(0, 0, canvas.width, canvas.height)) == region);

    const cv::Mat ours = rendered(mask, canvas);
    const cv::Mat reference = ReferencePaste::mask(to_canvas, upscale, canvas);
    cv::Mat outside(canvas, CV_8U, cv::Scalar(255));
    outside(region).setTo(0);
    double largest_outside = 0.0, reference_outside = 0.0;
    cv::minMaxLoc(ours, nullptr, &largest_outside, nullptr, nullptr, outside);
    cv::minMaxLoc(reference, nullptr, &reference_outside, nullptr, nullptr, outside);
    QCOMPARE(largest_outside, 0.0);
    // The region holds all of the direct recipe's mask too.
    QVERIFY2(reference_outside < 1e-3, qPrintable(QString::number(reference_outside)));

    const cv::Point2d centre = crop_centre_in_canvas(to_canvas);
    if (cv::Rect(0, 0, canvas.width, canvas.height).contains(cv::Point(centre)))
        QVERIFY(ours.at<float>(cv::Point(centre)) > 0.99f);
}

void SoftFaceMaskTest::face_off_the_canvas_has_no_region()
{
    const cv::Matx23d far_away = ReferencePaste::similarity(0.5, 0, {5000, -4000});
    QVERIFY(SoftFaceMask(far_away, 2, cv::Size(400, 300)).canvas_region().empty());
}

QTEST_APPLESS_MAIN(SoftFaceMaskTest)
#include "SoftFaceMaskTest.moc"
