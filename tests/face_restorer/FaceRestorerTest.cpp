#include "FaceRestorer.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <QtTest>

#include <stdexcept>

// The engine as the application drives it: construction checks, then enhance on real photographs and on
// pictures without faces.
class FaceRestorerTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void weightsFile_data();
    void weightsFile();
    void refusesBadArguments_data();
    void refusesBadArguments();
    void restoresOnlyTheFace_data();
    void restoresOnlyTheFace();
    void onlyCenterFaceKeepsTheMiddleOne();
    void pictureWithoutFacesIsPlainEnlargement_data();
    void pictureWithoutFacesIsPlainEnlargement();
    void alignedInputIsRestoredWhole();
    void withoutPasteBackOnlyFacesComeBack();
    void refusesWrongImages_data();
    void refusesWrongImages();

private:
    cv::Mat photo_;
};

namespace {

const std::string kModel = QUORVEL_TEST_DATA_DIR "/tiny_model.pth";
// The frontal face in the sample photograph, found by eye: x 71..114, y 90..133.
const cv::Rect kFace(71, 90, 43, 43);

cv::Mat plainEnlargement(const cv::Mat& img, int scale)
{
    cv::Mat out;
    cv::resize(img, out, cv::Size(img.cols * scale, img.rows * scale), 0, 0, FaceRestorer::interpolation());
    return out;
}

cv::Mat differingPixels(const cv::Mat& a, const cv::Mat& b)
{
    cv::Mat diff, any;
    cv::absdiff(a, b, diff);
    cv::transform(diff, any, cv::Matx13f(1, 1, 1));
    return any > 0;
}

cv::Rect scaled(const cv::Rect& r, int s)
{
    return cv::Rect(r.x * s, r.y * s, r.width * s, r.height * s);
}

cv::Rect grown(const cv::Rect& r, int by)
{
    return cv::Rect(r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by);
}

cv::Mat gradient(int cols, int rows)
{
    cv::Mat img(rows, cols, CV_8UC3);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            img.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar(255 * x / cols), uchar(255 * y / rows), 128);
    return img;
}

QByteArray readFixture()
{
    QFile file(QString::fromStdString(kModel));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read the tiny_model.pth fixture");
    return file.readAll();
}

} // namespace

void FaceRestorerTest::initTestCase()
{
    photo_ = cv::imread(OPENCV_SAMPLE_DIR "/basketball1.png", cv::IMREAD_COLOR);
    QVERIFY2(!photo_.empty(), "sample photograph missing (opencv-doc)");
}

void FaceRestorerTest::weightsFile_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("written");
    QTest::addColumn<bool>("accepted");

    const QByteArray fixture = readFixture();
    QTest::newRow("committed fixture") << fixture << true << true;
    QTest::newRow("legacy pickle") << QByteArray::fromHex("80028a0a6cfc9c46f9206aa850192e") << true << true;
    QTest::newRow("empty") << QByteArray() << true << false;
    QTest::newRow("html page") << QByteArray("<!DOCTYPE html><html><title>Error</title></html>") << true
                               << false;
    QTest::newRow("truncated archive") << fixture.left(fixture.size() / 2) << true << false;
    QByteArray noise(2048, Qt::Uninitialized);
    QRandomGenerator random(11);
    for (char& c : noise)
        c = char(random.bounded(256));
    noise[0] = 0x55;
    QTest::newRow("random bytes") << noise << true << false;
    QTest::newRow("missing file") << QByteArray() << false << false;
}

void FaceRestorerTest::weightsFile()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, written);
    QFETCH(bool, accepted);
    QTemporaryDir dir;
    const QString path = dir.filePath("weights.pth");
    if (written) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(bytes), bytes.size());
    }
    if (accepted) {
        FaceRestorer restorer(path.toStdString(), 2, "clean", 2);
        QCOMPARE(restorer.enhance(gradient(16, 8), false, false, true).restored_img.size(), cv::Size(32, 16));
    } else {
        try {
            FaceRestorer restorer(path.toStdString(), 2, "clean", 2);
            QFAIL("accepted a weights file that is not a checkpoint");
        } catch (const std::runtime_error& e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains(path), e.what());
        }
    }
}

void FaceRestorerTest::refusesBadArguments_data()
{
    QTest::addColumn<int>("upscale");
    QTest::addColumn<QString>("arch");
    QTest::addColumn<int>("channelMultiplier");
    QTest::addColumn<QString>("reason");

    QTest::newRow("upscale 1") << 1 << "clean" << 2 << "upscale";
    QTest::newRow("upscale 5") << 5 << "RestoreFormer" << 2 << "upscale";
    QTest::newRow("upscale 0") << 0 << "clean" << 2 << "upscale";
    QTest::newRow("arch foo") << 2 << "foo" << 2 << "architecture";
    QTest::newRow("arch in wrong case") << 2 << "restoreformer" << 2 << "architecture";
    QTest::newRow("arch empty") << 2 << "" << 2 << "architecture";
    QTest::newRow("channel multiplier 0") << 2 << "clean" << 0 << "channel_multiplier";
}

void FaceRestorerTest::refusesBadArguments()
{
    QFETCH(int, upscale);
    QFETCH(QString, arch);
    QFETCH(int, channelMultiplier);
    QFETCH(QString, reason);
    try {
        FaceRestorer restorer(kModel, upscale, arch.toStdString(), channelMultiplier);
        QFAIL("accepted bad arguments");
    } catch (const std::runtime_error& e) {
        QVERIFY2(QString::fromUtf8(e.what()).contains(reason), e.what());
    }
}

void FaceRestorerTest::restoresOnlyTheFace_data()
{
    QTest::addColumn<int>("scale");
    QTest::addColumn<QString>("arch");
    QTest::newRow("x2 clean") << 2 << "clean";
    QTest::newRow("x3 RestoreFormer") << 3 << "RestoreFormer";
    QTest::newRow("x4 clean") << 4 << "clean";
}

void FaceRestorerTest::restoresOnlyTheFace()
{
    QFETCH(int, scale);
    QFETCH(QString, arch);
    FaceRestorer restorer(kModel, scale, arch.toStdString(), 2);
    const FaceRestorationResult r = restorer.enhance(photo_, false, false, true);

    QCOMPARE(r.cropped_faces.size(), std::size_t(1));
    QCOMPARE(r.restored_faces.size(), std::size_t(1));
    QCOMPARE(r.restored_faces[0].size(), r.cropped_faces[0].size() * scale);
    QVERIFY(r.cropped_faces[0].cols >= kFace.width && r.cropped_faces[0].rows >= kFace.height);
    QCOMPARE(r.restored_img.type(), CV_8UC3);
    QCOMPARE(r.restored_img.size(), cv::Size(photo_.cols * scale, photo_.rows * scale));

    const cv::Mat changed = differingPixels(r.restored_img, plainEnlargement(photo_, scale));
    // Everything beyond one face width around the face is the plain enlargement, byte for byte.
    cv::Mat outside = changed.clone();
    outside(scaled(grown(kFace, kFace.width), scale)).setTo(0);
    QCOMPARE(cv::countNonZero(outside), 0);
    // The face itself has been worked on nearly everywhere.
    const cv::Rect face = scaled(kFace, scale);
    QVERIFY2(cv::countNonZero(changed(face)) > 0.8 * face.area(), "the face was hardly changed");
}

void FaceRestorerTest::onlyCenterFaceKeepsTheMiddleOne()
{
    // The left part of the photograph twice side by side: the same face at x 71 and x 371 of a 600-wide
    // picture, the second nearer the centre.
    const cv::Rect part(0, 0, 300, photo_.rows);
    cv::Mat picture;
    cv::hconcat(photo_(part), photo_(part), picture);
    const cv::Rect left = grown(kFace, kFace.width);
    const cv::Rect middle = left + cv::Point(part.width, 0);
    FaceRestorer restorer(kModel, 2, "clean", 1);

    QCOMPARE(restorer.enhance(picture, false, false, true).cropped_faces.size(), std::size_t(2));
    const FaceRestorationResult r = restorer.enhance(picture, false, true, true);
    QCOMPARE(r.cropped_faces.size(), std::size_t(1));
    cv::Mat changed = differingPixels(r.restored_img, plainEnlargement(picture, 2));
    QVERIFY(cv::countNonZero(changed(scaled(middle, 2))) > 0);
    QCOMPARE(cv::countNonZero(changed(scaled(left, 2))), 0);
}

void FaceRestorerTest::pictureWithoutFacesIsPlainEnlargement_data()
{
    QTest::addColumn<QString>("photo");
    QTest::addColumn<int>("scale");
    QTest::newRow("smooth gradient") << QString() << 3;
    QTest::newRow("fruit photograph") << "fruits.jpg" << 2;
}

void FaceRestorerTest::pictureWithoutFacesIsPlainEnlargement()
{
    QFETCH(QString, photo);
    QFETCH(int, scale);
    const cv::Mat img = photo.isEmpty()
                            ? gradient(320, 200)
                            : cv::imread(OPENCV_SAMPLE_DIR "/" + photo.toStdString(), cv::IMREAD_COLOR);
    QVERIFY(!img.empty());
    FaceRestorer restorer(kModel, scale, "RestoreFormer", 2);
    const FaceRestorationResult r = restorer.enhance(img, false, false, true);
    QVERIFY(r.cropped_faces.empty());
    QVERIFY(r.restored_faces.empty());
    QCOMPARE(r.restored_img.size(), cv::Size(img.cols * scale, img.rows * scale));
    QCOMPARE(cv::norm(r.restored_img, plainEnlargement(img, scale), cv::NORM_INF), 0.0);
}

void FaceRestorerTest::alignedInputIsRestoredWhole()
{
    // A smooth gradient holds no face the detector could find: only has_aligned makes it one.
    const cv::Mat crop = gradient(96, 96);
    cv::Mat noisy;
    cv::Mat noise(crop.size(), CV_8UC3);
    cv::randu(noise, 0, 24);
    cv::add(crop, noise, noisy);
    FaceRestorer restorer(kModel, 2, "clean", 2);
    const FaceRestorationResult r = restorer.enhance(noisy, true, false, true);

    QCOMPARE(r.cropped_faces.size(), std::size_t(1));
    QCOMPARE(cv::norm(r.cropped_faces[0], noisy, cv::NORM_INF), 0.0);
    QCOMPARE(r.restored_faces.size(), std::size_t(1));
    QCOMPARE(r.restored_faces[0].size(), cv::Size(192, 192));
    QCOMPARE(r.restored_img.size(), cv::Size(192, 192));
    QCOMPARE(cv::norm(r.restored_img, r.restored_faces[0], cv::NORM_INF), 0.0);
    QVERIFY(cv::norm(r.restored_img, plainEnlargement(noisy, 2), cv::NORM_INF) > 0.0);
}

void FaceRestorerTest::withoutPasteBackOnlyFacesComeBack()
{
    FaceRestorer restorer(kModel, 2, "clean", 2);
    const FaceRestorationResult pasted = restorer.enhance(photo_, false, false, true);
    const FaceRestorationResult loose = restorer.enhance(photo_, false, false, false);
    QVERIFY(loose.restored_img.empty());
    QCOMPARE(loose.restored_faces.size(), pasted.restored_faces.size());
    QVERIFY(!loose.restored_faces.empty());
    QCOMPARE(cv::norm(loose.restored_faces[0], pasted.restored_faces[0], cv::NORM_INF), 0.0);
    QCOMPARE(cv::norm(loose.cropped_faces[0], pasted.cropped_faces[0], cv::NORM_INF), 0.0);
}

void FaceRestorerTest::refusesWrongImages_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("empty");
    QTest::newRow("empty") << CV_8UC3 << true;
    QTest::newRow("grey") << CV_8UC1 << false;
    QTest::newRow("with alpha") << CV_8UC4 << false;
    QTest::newRow("16-bit") << CV_16UC3 << false;
    QTest::newRow("float") << CV_32FC3 << false;
}

void FaceRestorerTest::refusesWrongImages()
{
    QFETCH(int, type);
    QFETCH(bool, empty);
    const cv::Mat img = empty ? cv::Mat() : cv::Mat(40, 40, type, cv::Scalar::all(0));
    FaceRestorer restorer(kModel, 2, "clean", 2);
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, restorer.enhance(img, false, false, true));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, restorer.enhance(img, true, false, true));
}

QTEST_APPLESS_MAIN(FaceRestorerTest)
#include "FaceRestorerTest.moc"
