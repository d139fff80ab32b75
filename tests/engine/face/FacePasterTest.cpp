// Pasting back: the enlarged picture's size, where a crop lands, and whole pastes against the reference.
#include "face/FacePaster.h"
#include "../TestContext.h"
#include "face/FaceAligner.h"
#include "face/FaceParsingMask.h"

#include <QtTest>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <fstream>
#include <sstream>

Q_DECLARE_METATYPE(cv::Size)

namespace {

const std::string data = QUORVEL_TEST_DATA_DIR "/engine/";

// The picture-to-crop transform that is the inverse of a crop-to-picture similarity.
cv::Mat picture_to_crop(double scale, double degrees, cv::Point2d shift)
{
    const double a = degrees * CV_PI / 180.0;
    const cv::Matx23d to_picture(scale * std::cos(a), -scale * std::sin(a), shift.x, scale * std::sin(a),
                                 scale * std::cos(a), shift.y);
    cv::Mat inverse;
    cv::invertAffineTransform(cv::Mat(to_picture), inverse);
    return inverse;
}

std::vector<std::uint8_t> classes_of(const cv::Mat& grey)
{
    return std::vector<std::uint8_t>(grey.begin<std::uint8_t>(), grey.end<std::uint8_t>());
}

// The numbers of the non-comment lines of a matrices file, one matrix per line.
std::vector<cv::Mat> matrices(const std::string& path)
{
    std::ifstream in(path);
    std::vector<cv::Mat> found;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream values(line);
        cv::Mat m(2, 3, CV_64F);
        for (int i = 0; i < 6; ++i)
            values >> m.at<double>(i / 3, i % 3);
        found.push_back(m);
    }
    return found;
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
    void overlapping_faces_paste_as_the_reference();
    void face_off_the_canvas_changes_nothing();
    void groups_paste_as_all_faces_at_once();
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

void FacePasterTest::overlapping_faces_paste_as_the_reference()
{
    // Two faces at x3, overlapping, the second cut by the lower edge: the second blends onto the first's
    // unrounded result, and the whole is cut to 8 bits once.
    const cv::Mat background = cv::imread(data + "paste-x3.background.png", cv::IMREAD_COLOR);
    const cv::Mat expected = cv::imread(data + "paste-x3.expected.png", cv::IMREAD_COLOR);
    const cv::Mat face = cv::imread(data + "face-512.png", cv::IMREAD_COLOR);
    const cv::Mat classes = cv::imread(data + "parse-tiny.classes.png", cv::IMREAD_GRAYSCALE);
    const std::vector<cv::Mat> given = matrices(data + "paste-x3.matrices.txt");
    QCOMPARE(given.size(), std::size_t(4));
    QVERIFY(!background.empty() && !face.empty() && !classes.empty());
    QCOMPARE(expected.size(), background.size());

    const FacePaster paster(3);
    cv::Mat turned_face, turned_classes;
    cv::rotate(face, turned_face, cv::ROTATE_180);
    cv::rotate(classes, turned_classes, cv::ROTATE_180);
    std::vector<PastedFace> faces;
    for (const auto& [pixels, map, index] :
         {std::tuple(face, classes, 0), std::tuple(turned_face, turned_classes, 2)}) {
        const cv::Matx23d to_canvas = paster.crop_to_canvas(given[std::size_t(index)]);
        QVERIFY(cv::norm(cv::Mat(to_canvas), given[std::size_t(index) + 1], cv::NORM_INF) < 1e-9);
        faces.push_back({pixels, FaceParsingMask::from_classes(classes_of(map), 512), to_canvas});
    }
    cv::Mat canvas = background.clone();
    paster.paste(test_context(), faces, canvas);

    cv::Mat difference;
    cv::absdiff(canvas, expected, difference);
    QVERIFY(cv::norm(difference, cv::NORM_INF) <= 1.0);
    // The one place the two may part: where the blend lands on one of the levels blended (a face and the
    // background holding the same level, or a mask within rounding of 0 or 1), the value sits within float
    // rounding of that level, and the reference's blur sums its terms in another order, so truncation may
    // fall on either side. Anywhere else the values agree exactly.
    std::vector<cv::Mat> warped;
    for (const PastedFace& f : faces) {
        cv::Mat w;
        cv::warpAffine(f.restored, w, cv::Mat(f.crop_to_canvas), canvas.size(), cv::INTER_LINEAR,
                       cv::BORDER_CONSTANT, 0);
        warped.push_back(w);
    }
    int unexplained = 0, differing = 0;
    for (int y = 0; y < canvas.rows; ++y)
        for (int x = 0; x < canvas.cols * 3; ++x) {
            if (difference.ptr<uchar>(y)[x] == 0)
                continue;
            ++differing;
            const uchar upper = std::max(canvas.ptr<uchar>(y)[x], expected.ptr<uchar>(y)[x]);
            unexplained += upper != background.ptr<uchar>(y)[x] && upper != warped[0].ptr<uchar>(y)[x] &&
                           upper != warped[1].ptr<uchar>(y)[x];
        }
    QVERIFY2(unexplained <= 3, qPrintable(QString("%1 of %2 differences").arg(unexplained).arg(differing)));
    QVERIFY(cv::norm(canvas, background, cv::NORM_INF) > 100.0);
}

void FacePasterTest::face_off_the_canvas_changes_nothing()
{
    const FacePaster paster(2);
    cv::Mat background(200, 300, CV_8UC3);
    cv::RNG(3).fill(background, cv::RNG::UNIFORM, 0, 256);
    cv::Mat canvas = background.clone();
    const cv::Mat face(512, 512, CV_8UC3, cv::Scalar(255, 0, 255));
    const cv::Mat full = FaceParsingMask::from_classes(std::vector<std::uint8_t>(512 * 512, 1), 512);
    paster.paste(test_context(), {{face, full, paster.crop_to_canvas(picture_to_crop(0.2, 0, {900, 20}))}},
                 canvas);
    QCOMPARE(cv::norm(canvas, background, cv::NORM_INF), 0.0);
}

void FacePasterTest::groups_paste_as_all_faces_at_once()
{
    // Faces 0 and 2 overlap through face 1; face 3 stands apart; face 4 is off the canvas.
    const FacePaster paster(2);
    const std::vector<cv::Mat> to_crop = {
        picture_to_crop(0.12, 5, {10, 10}), picture_to_crop(0.12, -9, {60, 30}),
        picture_to_crop(0.1, 20, {115, 40}), picture_to_crop(0.1, 0, {200, 120}),
        picture_to_crop(0.1, 0, {900, 900})};
    std::vector<cv::Matx23d> to_canvas;
    for (const cv::Mat& m : to_crop)
        to_canvas.push_back(paster.crop_to_canvas(m));
    const cv::Size canvas_size = paster.canvas_size(cv::Size(300, 200));
    const auto groups = FacePaster::overlapping_groups(to_canvas, cv::Size(512, 512), canvas_size);
    QCOMPARE(groups, (std::vector<std::vector<std::size_t>>{{0, 1, 2}, {3}, {4}}));

    cv::Mat background(canvas_size, CV_8UC3);
    cv::RNG(9).fill(background, cv::RNG::UNIFORM, 0, 256);
    const cv::Mat face = cv::imread(data + "face-512.png", cv::IMREAD_COLOR);
    const cv::Mat classes = cv::imread(data + "parse-tiny.classes.png", cv::IMREAD_GRAYSCALE);
    const cv::Mat mask = FaceParsingMask::from_classes(classes_of(classes), 512);
    std::vector<PastedFace> all;
    for (const cv::Matx23d& m : to_canvas)
        all.push_back({face, mask, m});
    cv::Mat at_once = background.clone(), by_group = background.clone();
    paster.paste(test_context(), all, at_once);
    for (const auto& group : groups) {
        std::vector<PastedFace> some;
        for (std::size_t i : group)
            some.push_back(all[i]);
        paster.paste(test_context(), some, by_group);
    }
    QCOMPARE(cv::norm(at_once, by_group, cv::NORM_INF), 0.0);
    QVERIFY(cv::norm(at_once, background, cv::NORM_INF) > 50.0);
}

QTEST_APPLESS_MAIN(FacePasterTest)
#include "FacePasterTest.moc"
