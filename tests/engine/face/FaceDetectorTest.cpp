// Faces and landmarks on photographs from OpenCV's samples, and where the landmark model is looked for.
#include "face/FaceDetector.h"

#include <QtTest>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fstream>
#include <memory>
#include <system_error>

Q_DECLARE_METATYPE(cv::Size)

namespace {

const std::string samples = QUORVEL_TEST_DATA_DIR "/photos";

void touch(const std::filesystem::path& path)
{
    std::ofstream(path) << "x";
}

} // namespace

class FaceDetectorTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void landmark_model_is_looked_for_beside_the_program();
    void landmark_model_is_found_in_folder_order_data();
    void landmark_model_is_found_in_folder_order();
    void missing_landmark_model_is_named();
    void unreadable_landmark_model_is_refused_data();
    void unreadable_landmark_model_is_refused();
    void detection_scale_data();
    void detection_scale();
    void finds_the_face_where_it_is_data();
    void finds_the_face_where_it_is();
    void finds_nothing_where_there_is_no_face_data();
    void finds_nothing_where_there_is_no_face();

private:
    std::unique_ptr<FaceDetector> detector_;
};

void FaceDetectorTest::initTestCase()
{
    detector_ = std::make_unique<FaceDetector>(
        FaceDetector::find_landmark_model(FaceDetector::landmark_model_folders()));
}

void FaceDetectorTest::landmark_model_is_looked_for_beside_the_program()
{
    const std::vector<std::filesystem::path> folders = FaceDetector::landmark_model_folders();
    QVERIFY(!folders.empty());
    const std::filesystem::path program_folder(QCoreApplication::applicationDirPath().toStdU16String());
    std::error_code error;
    QVERIFY(std::filesystem::equivalent(folders.front(), program_folder, error));
#ifdef Q_OS_WIN
    // A Windows program keeps all its data in its own folder.
    QCOMPARE(folders.size(), std::size_t(1));
#else
    QCOMPARE(folders.size(), std::size_t(2));
    QCOMPARE(folders.back(), std::filesystem::path("/usr/share/dlib"));
#endif
}

void FaceDetectorTest::landmark_model_is_found_in_folder_order_data()
{
    QTest::addColumn<bool>("in_first");
    QTest::addColumn<bool>("in_second");
    QTest::addColumn<int>("expected");
    QTest::newRow("beside the program wins") << true << true << 0;
    QTest::newRow("only in the data folder") << false << true << 1;
    QTest::newRow("only beside the program") << true << false << 0;
}

void FaceDetectorTest::landmark_model_is_found_in_folder_order()
{
    QFETCH(bool, in_first);
    QFETCH(bool, in_second);
    QFETCH(int, expected);
    QTemporaryDir first, second;
    const std::vector<std::filesystem::path> folders = {first.path().toStdString(),
                                                        second.path().toStdString()};
    if (in_first)
        touch(folders[0] / FaceDetector::landmark_model_name);
    if (in_second)
        touch(folders[1] / FaceDetector::landmark_model_name);
    QCOMPARE(FaceDetector::find_landmark_model(folders),
             folders[std::size_t(expected)] / FaceDetector::landmark_model_name);
}

void FaceDetectorTest::missing_landmark_model_is_named()
{
    QTemporaryDir empty;
    try {
        FaceDetector::find_landmark_model({empty.path().toStdString()});
        QFAIL("no error");
    } catch (const std::runtime_error& e) {
        const QString message = e.what();
        QVERIFY2(message.contains(FaceDetector::landmark_model_name) && message.contains(empty.path()),
                 qPrintable(message));
    }
}

void FaceDetectorTest::unreadable_landmark_model_is_refused_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<bool>("exists");
    QTest::newRow("absent") << QByteArray() << false;
    QTest::newRow("empty") << QByteArray() << true;
    QTest::newRow("not a dlib file") << QByteArray("GIF89a not a shape predictor at all") << true;
}

void FaceDetectorTest::unreadable_landmark_model_is_refused()
{
    QFETCH(QByteArray, contents);
    QFETCH(bool, exists);
    QTemporaryDir dir;
    const std::filesystem::path path = std::filesystem::path(dir.path().toStdString()) / "model.dat";
    if (exists)
        std::ofstream(path, std::ios::binary).write(contents.constData(), contents.size());
    try {
        FaceDetector detector(path);
        QFAIL("no error");
    } catch (const std::runtime_error& e) {
        QVERIFY2(QString(e.what()).contains("model.dat"), e.what());
    }
}

void FaceDetectorTest::detection_scale_data()
{
    QTest::addColumn<cv::Size>("picture");
    QTest::addColumn<double>("expected");
    QTest::newRow("small photo is doubled") << cv::Size(640, 480) << 2.0;
    QTest::newRow("one row is doubled") << cv::Size(6000, 1) << 2.0;
    QTest::newRow("two megapixels grow a little") << cv::Size(2000, 1000) << std::sqrt(2.0);
    QTest::newRow("near the budget stays") << cv::Size(2000, 1900) << 1.0;
    QTest::newRow("large picture shrinks to the budget") << cv::Size(4000, 4000) << 0.5;
    QTest::newRow("empty") << cv::Size(0, 0) << 1.0;
}

void FaceDetectorTest::detection_scale()
{
    QFETCH(cv::Size, picture);
    QFETCH(double, expected);
    QVERIFY(std::abs(FaceDetector::detection_scale(picture) - expected) < 1e-9);
}

void FaceDetectorTest::finds_the_face_where_it_is_data()
{
    QTest::addColumn<QString>("sample");
    QTest::addColumn<double>("enlargement");
    QTest::addColumn<QPointF>("centre");
    // Face centres read off the samples by eye, in the samples' own pixels.
    QTest::newRow("messi5") << "messi5.jpg" << 1.0 << QPointF(245, 113);
    QTest::newRow("basketball1, gray") << "basketball1.png" << 1.0 << QPointF(92, 112);
    // Searched in a reduced copy, the landmarks still found at full size.
    QTest::newRow("messi5 enlarged 5 times") << "messi5.jpg" << 5.0 << QPointF(245, 113);
}

void FaceDetectorTest::finds_the_face_where_it_is()
{
    QFETCH(QString, sample);
    QFETCH(double, enlargement);
    QFETCH(QPointF, centre);
    cv::Mat picture = cv::imread(samples + "/" + sample.toStdString(), cv::IMREAD_COLOR);
    QVERIFY2(!picture.empty(), "the test photographs are missing");
    if (enlargement != 1.0)
        cv::resize(picture, picture, cv::Size(), enlargement, enlargement, cv::INTER_CUBIC);
    const cv::Point2d expected = cv::Point2d(centre.x(), centre.y()) * enlargement;

    const std::vector<FaceLandmarks> faces = detector_->detect(picture);
    QCOMPARE(faces.size(), std::size_t(1));
    const FaceLandmarks& face = faces.front();
    const cv::Point2d box_centre = (face.box.tl() + face.box.br()) * 0.5;
    QVERIFY2(cv::norm(box_centre - expected) < 12.0 * enlargement,
             qPrintable(QString("box centred at (%1, %2)").arg(box_centre.x).arg(box_centre.y)));

    const auto& p = face.points;
    // Left before right, eyes above the nose tip above the mouth corners, all on the face.
    QVERIFY(p[0].x < p[1].x && p[3].x < p[4].x);
    QVERIFY(std::max(p[0].y, p[1].y) < p[2].y && p[2].y < std::min(p[3].y, p[4].y));
    cv::Rect2d around = face.box;
    around.x -= face.box.width * 0.25;
    around.y -= face.box.height * 0.25;
    around.width *= 1.5;
    around.height *= 1.5;
    for (const cv::Point2d& point : p)
        QVERIFY(around.contains(point));
    QVERIFY(cv::norm(p[1] - p[0]) > 0.2 * face.box.width);
}

void FaceDetectorTest::finds_nothing_where_there_is_no_face_data()
{
    QTest::addColumn<cv::Mat>("picture");
    QTest::newRow("fruit") << cv::imread(samples + "/fruits.jpg", cv::IMREAD_COLOR);
    QTest::newRow("one row") << cv::Mat(1, 6000, CV_8UC3, cv::Scalar(90, 120, 200));
    QTest::newRow("one column") << cv::Mat(6000, 1, CV_8UC3, cv::Scalar(90, 120, 200));
    QTest::newRow("3 x 3") << cv::Mat(3, 3, CV_8UC3, cv::Scalar(10, 20, 30));
    QTest::newRow("one pixel") << cv::Mat(1, 1, CV_8UC3, cv::Scalar(10, 20, 30));
}

void FaceDetectorTest::finds_nothing_where_there_is_no_face()
{
    QFETCH(cv::Mat, picture);
    QVERIFY(!picture.empty());
    QVERIFY(detector_->detect(picture).empty());
}

QTEST_MAIN(FaceDetectorTest)
#include "FaceDetectorTest.moc"
