// The whole engine with the test data's narrow networks as weights, so that it stays fast: faces given in
// place of the detector's, pasted through their parsing masks, and everything around them untouched.
#include "face/FaceRestorer.h"
#include "face/FaceAligner.h"

#include <QtTest>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <memory>

Q_DECLARE_METATYPE(cv::Size)
Q_DECLARE_METATYPE(std::vector<FaceLandmarks>)

namespace {

const std::string data = QUORVEL_TEST_DATA_DIR "/engine/";
const std::string clean_weights = data + "clean-tiny.pth";
const std::string restoreformer_weights = data + "restoreformer-tiny.pth";
const std::string parser_weights = data + "parse-tiny.pth";
// A narrow detector that finds 19 faces on its photograph (detector/det-tiny.detections.txt).
const std::string detector_weights = data + "detector/det-tiny.pth";
const std::string detector_photo = data + "detector/photo.png";

// Where a face sits in a picture: the crop's centre, the picture pixels per crop pixel, the turn.
struct Placement
{
    cv::Point2d centre;
    double scale;
    double degrees;

    // From the 512 crop into the picture.
    cv::Matx23d crop_to_picture() const
    {
        const double a = degrees * CV_PI / 180.0, c = scale * std::cos(a), s = scale * std::sin(a);
        return {c, -s, centre.x - (c * 256 - s * 256), s, c, centre.y - (s * 256 + c * 256)};
    }

    // The landmarks a perfect detector would give: the template's points carried into the picture.
    FaceLandmarks landmarks() const
    {
        const cv::Matx23d m = crop_to_picture();
        FaceLandmarks face;
        face.score = 0.99;
        for (std::size_t i = 0; i < 5; ++i) {
            const cv::Point2d& t = FaceAligner::face_template()[i];
            face.points[i] = {m(0, 0) * t.x + m(0, 1) * t.y + m(0, 2),
                              m(1, 0) * t.x + m(1, 1) * t.y + m(1, 2)};
        }
        face.box = cv::Rect2d(centre.x - 128 * scale, centre.y - 128 * scale, 256 * scale, 256 * scale);
        return face;
    }
};

const Placement left_face{{100, 110}, 0.25, 8};
const Placement right_face{{240, 90}, 0.18, -12};

// A 320 x 240 picture with the test face drawn in at both placements.
cv::Mat scene()
{
    cv::Mat picture(240, 320, CV_8UC3);
    cv::RNG(8).fill(picture, cv::RNG::UNIFORM, 40, 200);
    cv::GaussianBlur(picture, picture, cv::Size(0, 0), 3);
    const cv::Mat face = cv::imread(data + "face-512.png", cv::IMREAD_COLOR);
    for (const Placement& p : {left_face, right_face})
        cv::warpAffine(face, picture, cv::Mat(p.crop_to_picture()), picture.size(), cv::INTER_LINEAR,
                       cv::BORDER_TRANSPARENT);
    return picture;
}

cv::Mat plain_enlargement(const cv::Mat& bgr, int upscale)
{
    cv::Mat out;
    cv::resize(bgr, out, cv::Size(bgr.cols * upscale, bgr.rows * upscale), 0, 0, cv::INTER_LANCZOS4);
    return out;
}

// Canvas pixels a face's crop can reach: its square carried into the canvas, widened by 2 pixels.
cv::Mat reach(const Placement& p, int upscale, cv::Size canvas)
{
    const cv::Matx23d m = p.crop_to_picture();
    std::vector<cv::Point> corners;
    for (const cv::Point2d c :
         {cv::Point2d(0, 0), cv::Point2d(512, 0), cv::Point2d(512, 512), cv::Point2d(0, 512)})
        corners.emplace_back(cvRound((m(0, 0) * c.x + m(0, 1) * c.y + m(0, 2) + 0.5) * upscale),
                             cvRound((m(1, 0) * c.x + m(1, 1) * c.y + m(1, 2) + 0.5) * upscale));
    cv::Mat area = cv::Mat::zeros(canvas, CV_8U);
    cv::fillConvexPoly(area, corners, 255);
    cv::dilate(area, area, cv::Mat(), cv::Point(-1, -1), 2);
    return area;
}

// Says stop at its (stop_at + 1)-th question and counts the questions asked.
struct CountingStop
{
    int stop_at;
    std::shared_ptr<int> asked = std::make_shared<int>(0);
    Cancellation cancellation() const
    {
        return Cancellation([asked = asked, stop_at = stop_at] { return (*asked)++ >= stop_at; });
    }
};

} // namespace

class FaceRestorerTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void construction_is_refused_data();
    void construction_is_refused();
    void given_faces_are_pasted_and_the_rest_is_the_plain_enlargement_data();
    void given_faces_are_pasted_and_the_rest_is_the_plain_enlargement();
    void any_picture_gives_a_result_data();
    void any_picture_gives_a_result();
    void detected_faces_are_restored_in_any_picture_data();
    void detected_faces_are_restored_in_any_picture();
    void only_center_face_keeps_the_nearest_face();
    void aligned_input_needs_no_helper_data();
    void aligned_input_needs_no_helper();
    void missing_helpers_are_reported();
    void cancel_stops_the_job_data();
    void cancel_stops_the_job();
    void cancel_is_asked_before_the_detector();
    void oversized_result_is_refused_before_any_work();
    void sizes_from_a_header_are_checked_data();
    void sizes_from_a_header_are_checked();

private:
    std::unique_ptr<FaceRestorer> clean_x2_;
};

void FaceRestorerTest::initTestCase()
{
    clean_x2_ =
        std::make_unique<FaceRestorer>(clean_weights, 2, "clean", 2, nullptr,
                                       FaceHelperFiles{"", parser_weights}, FaceRestorerOptions{false});
}

void FaceRestorerTest::construction_is_refused_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<int>("upscale");
    QTest::addColumn<QString>("arch");
    QTest::addColumn<int>("multiplier");
    QTest::addColumn<QString>("parser");
    QTest::addColumn<QString>("mentions");
    QTest::addColumn<QString>("refused"); // the file named by the error, if any
    const QString clean = QString::fromStdString(clean_weights),
                  parser = QString::fromStdString(parser_weights);
    const QString picture = QString::fromStdString(data + "face-512.png");
    QTest::newRow("scale 1") << clean << 1 << "clean" << 2 << parser << "upscale"
                             << "";
    QTest::newRow("scale 5") << clean << 5 << "clean" << 2 << parser << "upscale"
                             << "";
    QTest::newRow("unknown architecture") << clean << 2 << "GFPGANv1" << 2 << parser << "GFPGANv1"
                                          << "";
    QTest::newRow("channel multiplier 0") << clean << 2 << "clean" << 0 << parser << "multiplier"
                                          << "";
    QTest::newRow("missing weights") << clean + ".absent" << 2 << "clean" << 2 << parser << "absent"
                                     << clean + ".absent";
    QTest::newRow("weights of the other network")
        << clean << 2 << "RestoreFormer" << 2 << parser << "" << clean;
    QTest::newRow("a picture as weights") << picture << 2 << "clean" << 2 << parser << "face-512" << picture;
    QTest::newRow("missing parser") << clean << 2 << "clean" << 2 << parser + ".absent"
                                    << "absent" << parser + ".absent";
    QTest::newRow("a face network as parser") << clean << 2 << "clean" << 2 << clean << "parsing" << clean;
}

void FaceRestorerTest::construction_is_refused()
{
    QFETCH(QString, model);
    QFETCH(int, upscale);
    QFETCH(QString, arch);
    QFETCH(int, multiplier);
    QFETCH(QString, parser);
    QFETCH(QString, mentions);
    QFETCH(QString, refused);
    try {
        FaceRestorer restorer(model.toStdString(), upscale, arch.toStdString(), multiplier, nullptr,
                              FaceHelperFiles{"", parser.toStdString()});
        QFAIL("constructed");
    } catch (const WeightsFileError& e) {
        QVERIFY2(QString(e.what()).contains(mentions), e.what());
        QCOMPARE(QString::fromStdString(e.path()), refused);
    } catch (const std::runtime_error& e) {
        QVERIFY2(QString(e.what()).contains(mentions), e.what());
        QVERIFY2(refused.isEmpty(), e.what());
    }
}

void FaceRestorerTest::given_faces_are_pasted_and_the_rest_is_the_plain_enlargement_data()
{
    QTest::addColumn<bool>("restoreformer");
    QTest::addColumn<int>("upscale");
    QTest::newRow("clean x2") << false << 2;
    QTest::newRow("clean x3") << false << 3;
    QTest::newRow("RestoreFormer x4") << true << 4;
}

void FaceRestorerTest::given_faces_are_pasted_and_the_rest_is_the_plain_enlargement()
{
    QFETCH(bool, restoreformer);
    QFETCH(int, upscale);
    FaceRestorer restorer(restoreformer ? restoreformer_weights : clean_weights, upscale,
                          restoreformer ? "RestoreFormer" : "clean", 2, nullptr,
                          FaceHelperFiles{"", parser_weights}, FaceRestorerOptions{false});
    const cv::Mat picture = scene();
    const FaceRestorationResult result =
        restorer.enhance_faces(picture, {left_face.landmarks(), right_face.landmarks()}, false, true);
    QCOMPARE(result.restored_faces.size(), std::size_t(2));
    QCOMPARE(result.cropped_faces.size(), std::size_t(2));
    QCOMPARE(result.restored_img.size(), cv::Size(picture.cols * upscale, picture.rows * upscale));
    QCOMPARE(result.restored_img.type(), CV_8UC3);
    // The crops are the faces drawn in, found again through the landmarks.
    const cv::Mat face = cv::imread(data + "face-512.png", cv::IMREAD_COLOR);
    const cv::Rect middle(128, 128, 256, 256);
    QVERIFY(cv::norm(result.cropped_faces[0](middle), face(middle), cv::NORM_L1) / middle.area() / 3 < 6.0);

    const cv::Mat plain = plain_enlargement(picture, upscale);
    cv::Mat faces_reach = reach(left_face, upscale, plain.size()) | reach(right_face, upscale, plain.size());
    cv::Mat changed;
    cv::absdiff(result.restored_img, plain, changed);
    cv::transform(changed, changed, cv::Matx13f(1, 1, 1));
    // Away from every face, the plain enlargement to the byte; on each face, the restored one.
    QCOMPARE(cv::countNonZero(changed & ~faces_reach), 0);
    for (const Placement& p : {left_face, right_face}) {
        const cv::Point centre(cvRound((p.centre.x + 0.5) * upscale), cvRound((p.centre.y + 0.5) * upscale));
        const int r = cvRound(40 * p.scale * upscale);
        QVERIFY(cv::countNonZero(changed(cv::Rect(centre.x - r, centre.y - r, 2 * r, 2 * r))) > r * r);
    }
}

void FaceRestorerTest::any_picture_gives_a_result_data()
{
    QTest::addColumn<cv::Mat>("picture");
    QTest::addColumn<std::vector<FaceLandmarks>>("faces");
    cv::Mat grey, bgra;
    cv::cvtColor(scene(), grey, cv::COLOR_BGR2GRAY);
    cv::cvtColor(scene(), bgra, cv::COLOR_BGR2BGRA);
    const std::vector<FaceLandmarks> one = {left_face.landmarks()};
    QTest::newRow("no face") << scene() << std::vector<FaceLandmarks>();
    QTest::newRow("grey, one channel") << grey << one;
    QTest::newRow("with alpha") << bgra << one;
    QTest::newRow("one row, 6000 long") << cv::Mat(1, 6000, CV_8UC3, cv::Scalar(40, 90, 200)) << one;
    QTest::newRow("one column, 6000 high") << cv::Mat(6000, 1, CV_8UC1, cv::Scalar(77)) << one;
    QTest::newRow("3 x 3") << cv::Mat(3, 3, CV_8UC3, cv::Scalar(1, 2, 3)) << std::vector<FaceLandmarks>();
    QTest::newRow("one pixel with alpha") << cv::Mat(1, 1, CV_8UC4, cv::Scalar(1, 2, 3, 4)) << one;
}

void FaceRestorerTest::any_picture_gives_a_result()
{
    QFETCH(cv::Mat, picture);
    QFETCH(std::vector<FaceLandmarks>, faces);
    const FaceRestorationResult result = clean_x2_->enhance_faces(picture, faces, false, true);
    QCOMPARE(result.restored_faces.size(), faces.size());
    QCOMPARE(result.restored_img.size(), cv::Size(picture.cols * 2, picture.rows * 2));
    QCOMPARE(result.restored_img.type(), CV_8UC3);
    if (faces.empty())
        QCOMPARE(cv::norm(result.restored_img, plain_enlargement(picture, 2), cv::NORM_INF), 0.0);
}

void FaceRestorerTest::detected_faces_are_restored_in_any_picture_data()
{
    QTest::addColumn<cv::Mat>("picture");
    QTest::addColumn<int>("faces");
    // A part of the photograph where the detector finds three of its faces: a few faces keep it quick.
    const cv::Mat photo = cv::imread(detector_photo, cv::IMREAD_COLOR)(cv::Rect(90, 20, 120, 60)).clone();
    cv::Mat grey, bgra;
    cv::cvtColor(photo, grey, cv::COLOR_BGR2GRAY);
    cv::cvtColor(photo, bgra, cv::COLOR_BGR2BGRA);
    QTest::newRow("photograph") << photo << 3;
    QTest::newRow("photograph with alpha") << bgra << 3;
    QTest::newRow("grey photograph") << grey << -1; // whatever the detector finds in grey
    QTest::newRow("one row, 6000 long") << cv::Mat(1, 6000, CV_8UC3, cv::Scalar(40, 90, 200)) << 0;
    QTest::newRow("one column, 6000 high") << cv::Mat(6000, 1, CV_8UC1, cv::Scalar(77)) << 0;
    QTest::newRow("3 x 3") << cv::Mat(3, 3, CV_8UC3, cv::Scalar(1, 2, 3)) << 0;
    QTest::newRow("one pixel with alpha") << cv::Mat(1, 1, CV_8UC4, cv::Scalar(1, 2, 3, 4)) << 0;
}

void FaceRestorerTest::detected_faces_are_restored_in_any_picture()
{
    QFETCH(cv::Mat, picture);
    QFETCH(int, faces);
    QVERIFY(!picture.empty());
    static FaceRestorer restorer(clean_weights, 2, "clean", 2, nullptr,
                                 FaceHelperFiles{detector_weights, parser_weights},
                                 FaceRestorerOptions{false});
    const std::vector<FaceLandmarks> found = restorer.detect(picture);
    if (faces >= 0)
        QCOMPARE(int(found.size()), faces);
    const FaceRestorationResult result = restorer.enhance(picture, false, false, true);
    QCOMPARE(result.restored_faces.size(), found.size());
    QCOMPARE(result.restored_img.size(), cv::Size(picture.cols * 2, picture.rows * 2));
    QCOMPARE(result.restored_img.type(), CV_8UC3);
    cv::Mat bgr = picture;
    if (picture.channels() != 3)
        cv::cvtColor(picture, bgr, picture.channels() == 1 ? cv::COLOR_GRAY2BGR : cv::COLOR_BGRA2BGR);
    const double changed = cv::norm(result.restored_img, plain_enlargement(bgr, 2), cv::NORM_INF);
    QVERIFY(found.empty() ? changed == 0.0 : changed > 0.0);
    // The same as pasting the detector's faces through the seam.
    if (picture.channels() == 3 && !found.empty())
        QCOMPARE(cv::norm(result.restored_img,
                          restorer.enhance_faces(picture, found, false, true).restored_img, cv::NORM_INF),
                 0.0);
}

void FaceRestorerTest::only_center_face_keeps_the_nearest_face()
{
    const cv::Mat picture = scene();
    // The picture's centre (160, 120) is nearer the left face (100, 110) than the right one (240, 90).
    const FaceRestorationResult result =
        clean_x2_->enhance_faces(picture, {right_face.landmarks(), left_face.landmarks()}, true, true);
    QCOMPARE(result.restored_faces.size(), std::size_t(1));
    cv::Mat changed;
    cv::absdiff(result.restored_img, plain_enlargement(picture, 2), changed);
    cv::transform(changed, changed, cv::Matx13f(1, 1, 1));
    QCOMPARE(cv::countNonZero(changed & ~reach(left_face, 2, changed.size())), 0);
    QVERIFY(cv::countNonZero(changed) > 0);
}

void FaceRestorerTest::aligned_input_needs_no_helper_data()
{
    QTest::addColumn<bool>("restoreformer");
    QTest::addColumn<cv::Size>("size");
    QTest::newRow("clean, 512") << false << cv::Size(512, 512);
    QTest::newRow("RestoreFormer, 512") << true << cv::Size(512, 512);
    QTest::newRow("clean, resized from 300 x 280") << false << cv::Size(300, 280);
}

void FaceRestorerTest::aligned_input_needs_no_helper()
{
    QFETCH(bool, restoreformer);
    QFETCH(cv::Size, size);
    const std::string name = restoreformer ? "restoreformer-tiny" : "clean-tiny";
    cv::Mat input = cv::imread(data + "face-512.png", cv::IMREAD_COLOR);
    if (input.size() != size)
        cv::resize(input, input, size, 0, 0, cv::INTER_AREA);

    FaceRestorer restorer(data + name + ".pth", 4, restoreformer ? "RestoreFormer" : "clean", 2, nullptr,
                          FaceHelperFiles{}, FaceRestorerOptions{false});
    const FaceRestorationResult result = restorer.enhance(input, true, false, true);
    QVERIFY(result.restored_img.empty());
    QCOMPARE(result.restored_faces.size(), std::size_t(1));
    QCOMPARE(result.restored_faces[0].size(), cv::Size(512, 512));
    QCOMPARE(result.cropped_faces.size(), std::size_t(1));
    QCOMPARE(result.cropped_faces[0].size(), cv::Size(512, 512));
    if (size == cv::Size(512, 512)) {
        const cv::Mat expected = cv::imread(data + name + ".expected.png", cv::IMREAD_COLOR);
        QVERIFY(cv::norm(result.restored_faces[0], expected, cv::NORM_INF) <= 1.0);
    }
}

void FaceRestorerTest::missing_helpers_are_reported()
{
    FaceRestorer without(clean_weights, 2, "clean", 2, nullptr, FaceHelperFiles{});
    try {
        without.enhance(scene(), false, false, true);
        QFAIL("restored without a detector or a parser");
    } catch (const std::runtime_error& e) {
        QVERIFY2(QString(e.what()).contains("pars"), e.what());
    }
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, without.detect(scene()));
    // Faces given and pasted back still need the parser.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                             without.enhance_faces(scene(), {left_face.landmarks()}, false, true));
    QCOMPARE(without.enhance_faces(scene(), {left_face.landmarks()}, false, false).restored_faces.size(),
             std::size_t(1));
}

void FaceRestorerTest::cancel_stops_the_job_data()
{
    QTest::addColumn<bool>("aligned");
    QTest::addColumn<int>("stop_at");
    QTest::newRow("at once") << false << 0;
    QTest::newRow("inside the face network") << false << 5;
    QTest::newRow("inside the parser") << false << 40;
    QTest::newRow("aligned, inside the network") << true << 8;
}

void FaceRestorerTest::cancel_stops_the_job()
{
    QFETCH(bool, aligned);
    QFETCH(int, stop_at);
    const cv::Mat picture = aligned ? cv::imread(data + "face-512.png") : scene();
    const std::vector<FaceLandmarks> faces = {left_face.landmarks()};
    const CountingStop stop{stop_at};
    if (aligned)
        QVERIFY_THROWS_EXCEPTION(Cancelled,
                                 clean_x2_->enhance(picture, true, false, true, stop.cancellation()));
    else
        QVERIFY_THROWS_EXCEPTION(Cancelled,
                                 clean_x2_->enhance_faces(picture, faces, false, true, stop.cancellation()));
    QCOMPARE(*stop.asked, stop_at + 1);
    // Stopped jobs leave the engine usable.
    const FaceRestorationResult again = aligned ? clean_x2_->enhance(picture, true, false, true)
                                                : clean_x2_->enhance_faces(picture, faces, false, true);
    QCOMPARE(again.restored_faces.size(), std::size_t(1));
}

void FaceRestorerTest::cancel_is_asked_before_the_detector()
{
    // A picture without faces and nothing to paste asks nothing after the detector: the one question is
    // asked before it runs.
    FaceRestorer restorer(clean_weights, 2, "clean", 2, nullptr, FaceHelperFiles{detector_weights, parser_weights});
    const cv::Mat picture(1, 6000, CV_8UC3, cv::Scalar(40, 90, 200));
    const CountingStop stop{0};
    QVERIFY_THROWS_EXCEPTION(Cancelled, restorer.enhance(picture, false, false, false, stop.cancellation()));
    QCOMPARE(*stop.asked, 1);
    QVERIFY(restorer.enhance(picture, false, false, false).restored_faces.empty());
}

void FaceRestorerTest::oversized_result_is_refused_before_any_work()
{
    // 9000 x 5000 at x4 would be 2.16 GB enlarged.
    FaceRestorer x4(clean_weights, 4, "clean", 2, nullptr, FaceHelperFiles{"", parser_weights});
    const cv::Mat large(5000, 9000, CV_8UC1, cv::Scalar(128));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                             x4.enhance_faces(large, {left_face.landmarks()}, false, true));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, x4.enhance(large, false, false, true));
}

void FaceRestorerTest::sizes_from_a_header_are_checked_data()
{
    // What a picture's header says, before it is decoded: the enlargement enhance would refuse, and, in
    // either mode, more than 2 GiB decoded.
    QTest::addColumn<qint64>("width");
    QTest::addColumn<qint64>("height");
    QTest::addColumn<int>("upscale");
    QTest::addColumn<bool>("aligned");
    QTest::addColumn<QString>("refusal"); // empty: accepted
    QTest::newRow("photograph x4") << qint64(4000) << qint64(3000) << 4 << false << "";
    QTest::newRow("9000 x 5000 x4") << qint64(9000) << qint64(5000) << 4 << false << "36000 x 20000";
    QTest::newRow("30000 x 30000 x2") << qint64(30000) << qint64(30000) << 2 << false << "60000 x 60000";
    QTest::newRow("20000 x 20000 aligned") << qint64(20000) << qint64(20000) << 2 << true << "";
    QTest::newRow("30000 x 30000 aligned")
        << qint64(30000) << qint64(30000) << 2 << true << "30000 x 30000 pixels";
    QTest::newRow("2^31 - 1 wide x4")
        << qint64(0x7fffffff) << qint64(1) << 4 << false << "more than this engine";
    QTest::newRow("no pixels") << qint64(0) << qint64(100) << 2 << false << "empty";
}

void FaceRestorerTest::sizes_from_a_header_are_checked()
{
    QFETCH(qint64, width);
    QFETCH(qint64, height);
    QFETCH(int, upscale);
    QFETCH(bool, aligned);
    QFETCH(QString, refusal);
    if (refusal.isEmpty()) {
        FaceRestorer::check_picture_size(width, height, upscale, aligned);
        return;
    }
    try {
        FaceRestorer::check_picture_size(width, height, upscale, aligned);
        QFAIL("the size was accepted");
    } catch (const std::runtime_error& e) {
        QVERIFY2(QString(e.what()).contains(refusal), e.what());
    }
}

QTEST_APPLESS_MAIN(FaceRestorerTest)
#include "FaceRestorerTest.moc"
