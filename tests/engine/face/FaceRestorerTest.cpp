// The whole engine on photographs, with the narrow reference networks as weights so that it stays fast.
#include "face/FaceRestorer.h"

#include <QtTest>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <memory>

Q_DECLARE_METATYPE(cv::Size)

namespace {

const std::string facts = QUORVEL_ENGINE_FACTS_DIR;
const std::string samples = OPENCV_SAMPLE_DIR;
const std::string clean_weights = facts + "/fixtures/clean-narrow.pth";
const std::string restoreformer_weights = facts + "/fixtures/restoreformer-narrow.pth";

cv::Mat sample(const std::string& name, int mode = cv::IMREAD_COLOR)
{
    return cv::imread(samples + "/" + name, mode);
}

cv::Mat plain_enlargement(const cv::Mat& bgr, int upscale)
{
    cv::Mat out;
    cv::resize(bgr, out, cv::Size(bgr.cols * upscale, bgr.rows * upscale), 0, 0, cv::INTER_LANCZOS4);
    return out;
}

// Where two pictures of one size differ.
cv::Rect differing(const cv::Mat& a, const cv::Mat& b)
{
    cv::Mat difference;
    cv::absdiff(a, b, difference);
    cv::Mat any;
    cv::transform(difference, any, cv::Matx13f(1, 1, 1));
    return cv::boundingRect(any > 0);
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
    void restores_the_face_and_leaves_the_rest_data();
    void restores_the_face_and_leaves_the_rest();
    void any_picture_gives_a_result_data();
    void any_picture_gives_a_result();
    void only_center_face_keeps_the_nearest_face();
    void aligned_input_is_restored_as_a_crop_data();
    void aligned_input_is_restored_as_a_crop();
    void cancel_stops_the_job_data();
    void cancel_stops_the_job();
    void oversized_result_is_refused_before_any_work();
    void sizes_from_a_header_are_checked_data();
    void sizes_from_a_header_are_checked();

private:
    std::unique_ptr<FaceRestorer> clean_x2_;
    std::unique_ptr<FaceRestorer> restoreformer_x4_;
};

void FaceRestorerTest::initTestCase()
{
    clean_x2_ =
        std::make_unique<FaceRestorer>(clean_weights, 2, "clean", 2, nullptr, FaceRestorerOptions{false});
    restoreformer_x4_ = std::make_unique<FaceRestorer>(restoreformer_weights, 4, "RestoreFormer", 2);
}

void FaceRestorerTest::construction_is_refused_data()
{
    QTest::addColumn<QString>("weights");
    QTest::addColumn<int>("upscale");
    QTest::addColumn<QString>("arch");
    QTest::addColumn<int>("multiplier");
    QTest::addColumn<QString>("mentions");
    const QString clean = QString::fromStdString(clean_weights);
    QTest::newRow("scale 1") << clean << 1 << "clean" << 2 << "upscale";
    QTest::newRow("scale 5") << clean << 5 << "clean" << 2 << "upscale";
    QTest::newRow("unknown architecture") << clean << 2 << "GFPGANv1" << 2 << "GFPGANv1";
    QTest::newRow("channel multiplier 0") << clean << 2 << "clean" << 0 << "multiplier";
    QTest::newRow("missing weights") << clean + ".absent" << 2 << "clean" << 2 << "absent";
    QTest::newRow("weights of the other network") << clean << 2 << "RestoreFormer" << 2 << "";
    QTest::newRow("a picture as weights")
        << QString::fromStdString(samples + "/messi5.jpg") << 2 << "clean" << 2 << "messi5";
}

void FaceRestorerTest::construction_is_refused()
{
    QFETCH(QString, weights);
    QFETCH(int, upscale);
    QFETCH(QString, arch);
    QFETCH(int, multiplier);
    QFETCH(QString, mentions);
    try {
        FaceRestorer restorer(weights.toStdString(), upscale, arch.toStdString(), multiplier);
        QFAIL("constructed");
    } catch (const std::runtime_error& e) {
        QVERIFY2(QString(e.what()).contains(mentions), e.what());
    }
}

void FaceRestorerTest::restores_the_face_and_leaves_the_rest_data()
{
    QTest::addColumn<bool>("restoreformer");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QPointF>("centre");
    QTest::newRow("clean x2, messi5") << false << "messi5.jpg" << QPointF(245, 113);
    QTest::newRow("RestoreFormer x4, basketball1") << true << "basketball1.png" << QPointF(92, 112);
}

void FaceRestorerTest::restores_the_face_and_leaves_the_rest()
{
    QFETCH(bool, restoreformer);
    QFETCH(QString, name);
    QFETCH(QPointF, centre);
    FaceRestorer& restorer = restoreformer ? *restoreformer_x4_ : *clean_x2_;
    const int upscale = restoreformer ? 4 : 2;
    const cv::Mat photo = sample(name.toStdString());
    QVERIFY2(!photo.empty(), "opencv-doc's sample pictures are missing");

    const FaceRestorationResult result = restorer.enhance(photo, false, false, true);
    QCOMPARE(result.cropped_faces.size(), std::size_t(1));
    QCOMPARE(result.restored_faces.size(), std::size_t(1));
    QCOMPARE(result.cropped_faces[0].size(), cv::Size(512, 512));
    QCOMPARE(result.restored_faces[0].size(), cv::Size(512, 512));
    QCOMPARE(result.restored_img.size(), cv::Size(photo.cols * upscale, photo.rows * upscale));
    QCOMPARE(result.restored_img.type(), CV_8UC3);

    // Everything away from the face is the plain enlargement, to the byte; the changes surround the face.
    const cv::Rect changed = differing(result.restored_img, plain_enlargement(photo, upscale));
    const cv::Point face(cvRound(centre.x() * upscale), cvRound(centre.y() * upscale));
    QVERIFY2(changed.contains(face), "the face was not pasted");
    const int reach = 60 * upscale; // the face box is about 37 pixels
    QVERIFY2((changed & cv::Rect(face.x - reach, face.y - reach, 2 * reach, 2 * reach)) == changed,
             qPrintable(QString("changed %1 x %2 at (%3, %4)")
                            .arg(changed.width)
                            .arg(changed.height)
                            .arg(changed.x)
                            .arg(changed.y)));
    QVERIFY(changed.area() < result.restored_img.size().area() / 8);
}

void FaceRestorerTest::any_picture_gives_a_result_data()
{
    QTest::addColumn<cv::Mat>("picture");
    QTest::addColumn<int>("faces");
    cv::Mat bgra;
    cv::cvtColor(sample("messi5.jpg"), bgra, cv::COLOR_BGR2BGRA);
    QTest::newRow("no face") << sample("fruits.jpg") << 0;
    QTest::newRow("gray, one channel") << sample("basketball1.png", cv::IMREAD_UNCHANGED) << 1;
    QTest::newRow("with alpha") << bgra << 1;
    QTest::newRow("one row, 6000 long") << cv::Mat(1, 6000, CV_8UC3, cv::Scalar(40, 90, 200)) << 0;
    QTest::newRow("one column, 6000 high") << cv::Mat(6000, 1, CV_8UC1, cv::Scalar(77)) << 0;
    QTest::newRow("3 x 3") << cv::Mat(3, 3, CV_8UC3, cv::Scalar(1, 2, 3)) << 0;
    QTest::newRow("one pixel with alpha") << cv::Mat(1, 1, CV_8UC4, cv::Scalar(1, 2, 3, 4)) << 0;
}

void FaceRestorerTest::any_picture_gives_a_result()
{
    QFETCH(cv::Mat, picture);
    QFETCH(int, faces);
    QVERIFY(!picture.empty());
    const FaceRestorationResult result = clean_x2_->enhance(picture, false, false, true);
    QCOMPARE(int(result.restored_faces.size()), faces);
    QCOMPARE(result.restored_img.size(), cv::Size(picture.cols * 2, picture.rows * 2));
    QCOMPARE(result.restored_img.type(), CV_8UC3);
    if (faces == 0) {
        cv::Mat bgr = picture;
        if (picture.channels() == 1)
            cv::cvtColor(picture, bgr, cv::COLOR_GRAY2BGR);
        else if (picture.channels() == 4)
            cv::cvtColor(picture, bgr, cv::COLOR_BGRA2BGR);
        QCOMPARE(cv::norm(result.restored_img, plain_enlargement(bgr, 2), cv::NORM_INF), 0.0);
    }
}

void FaceRestorerTest::only_center_face_keeps_the_nearest_face()
{
    // Two copies side by side, the right one shifted nearer the middle by a strip on the left.
    const cv::Mat photo = sample("messi5.jpg");
    cv::Mat pair;
    cv::hconcat(std::vector<cv::Mat>{photo, photo(cv::Rect(0, 0, 200, photo.rows)), photo}, pair);
    const cv::Mat plain = plain_enlargement(pair, 2);

    const FaceRestorationResult both = clean_x2_->enhance(pair, false, false, true);
    QCOMPARE(both.restored_faces.size(), std::size_t(2));
    const FaceRestorationResult centre = clean_x2_->enhance(pair, false, true, true);
    QCOMPARE(centre.restored_faces.size(), std::size_t(1));
    // The middle is at x = 648; the faces sit at 245 and 993, so the right one is kept.
    const cv::Rect changed = differing(centre.restored_img, plain);
    QVERIFY2(changed.x > 2 * 748, qPrintable(QString::number(changed.x)));
}

void FaceRestorerTest::aligned_input_is_restored_as_a_crop_data()
{
    QTest::addColumn<bool>("restoreformer");
    QTest::addColumn<cv::Size>("size");
    QTest::newRow("clean, 512") << false << cv::Size(512, 512);
    QTest::newRow("RestoreFormer, 512") << true << cv::Size(512, 512);
    QTest::newRow("clean, resized from 300 x 280") << false << cv::Size(300, 280);
}

void FaceRestorerTest::aligned_input_is_restored_as_a_crop()
{
    QFETCH(bool, restoreformer);
    QFETCH(cv::Size, size);
    const std::string name = restoreformer ? "restoreformer-narrow" : "clean-narrow";
    cv::Mat input = cv::imread(facts + "/fixtures/input-512.png", cv::IMREAD_COLOR);
    QVERIFY(!input.empty());
    if (input.size() != size)
        cv::resize(input, input, size, 0, 0, cv::INTER_AREA);

    FaceRestorer& restorer = restoreformer ? *restoreformer_x4_ : *clean_x2_;
    const FaceRestorationResult result = restorer.enhance(input, true, false, true);
    QVERIFY(result.restored_img.empty());
    QCOMPARE(result.restored_faces.size(), std::size_t(1));
    QCOMPARE(result.restored_faces[0].size(), cv::Size(512, 512));
    QCOMPARE(result.restored_faces[0].type(), CV_8UC3);
    QCOMPARE(result.cropped_faces.size(), std::size_t(1));
    QCOMPARE(result.cropped_faces[0].size(), cv::Size(512, 512));
    if (size == cv::Size(512, 512)) {
        // The reference networks' own outputs for this input, up to float rounding.
        const cv::Mat expected = cv::imread(facts + "/fixtures/" + name + ".expected.png", cv::IMREAD_COLOR);
        QVERIFY(cv::norm(result.restored_faces[0], expected, cv::NORM_INF) <= 1.0);
    }
}

void FaceRestorerTest::cancel_stops_the_job_data()
{
    QTest::addColumn<bool>("aligned");
    QTest::addColumn<int>("stop_at");
    QTest::newRow("at once") << false << 0;
    QTest::newRow("inside the network") << false << 5;
    QTest::newRow("aligned, inside the network") << true << 8;
}

void FaceRestorerTest::cancel_stops_the_job()
{
    QFETCH(bool, aligned);
    QFETCH(int, stop_at);
    const cv::Mat photo = aligned ? cv::imread(facts + "/fixtures/input-512.png") : sample("messi5.jpg");
    const CountingStop stop{stop_at};
    QVERIFY_THROWS_EXCEPTION(Cancelled, clean_x2_->enhance(photo, aligned, false, true, stop.cancellation()));
    QCOMPARE(*stop.asked, stop_at + 1);
    // Stopped jobs leave the engine usable.
    const FaceRestorationResult again = clean_x2_->enhance(photo, aligned, false, true);
    QCOMPARE(again.restored_faces.size(), std::size_t(1));
}

void FaceRestorerTest::oversized_result_is_refused_before_any_work()
{
    // 9000 x 5000 at x4 would be 2.16 GB enlarged.
    const cv::Mat large(5000, 9000, CV_8UC1, cv::Scalar(128));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, restoreformer_x4_->enhance(large, false, false, true));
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
