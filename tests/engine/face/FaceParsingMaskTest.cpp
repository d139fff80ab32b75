// The paste-back mask from a class map: which classes are pasted, the soft edge, the cleared border.
#include "face/FaceParsingMask.h"

#include <QtTest>

#include <opencv2/imgcodecs.hpp>

#include <cstdint>
#include <vector>

namespace {

const QString data = QStringLiteral(QUORVEL_TEST_DATA_DIR "/engine/");

std::vector<std::uint8_t> classes_of(const cv::Mat& grey)
{
    return std::vector<std::uint8_t>(grey.begin<std::uint8_t>(), grey.end<std::uint8_t>());
}

} // namespace

class FaceParsingMaskTest : public QObject
{
    Q_OBJECT

private slots:
    void matches_the_reference_mask();
    void pasted_classes_data();
    void pasted_classes();
    void refuses_a_map_of_another_size();
};

void FaceParsingMaskTest::matches_the_reference_mask()
{
    const cv::Mat grey = cv::imread((data + "parse-tiny.classes.png").toStdString(), cv::IMREAD_GRAYSCALE);
    QCOMPARE(grey.size(), cv::Size(512, 512));
    const cv::Mat mask = FaceParsingMask::from_classes(classes_of(grey), 512);
    QCOMPARE(mask.type(), CV_64FC1);

    QFile file(data + "parse-tiny.mask-grid.f64");
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    const int side = (512 + 2) / 3; // every third row and column
    QCOMPARE(bytes.size(), qsizetype(sizeof(double)) * side * side);
    const double* expected = reinterpret_cast<const double*>(bytes.constData());
    double worst = 0;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            worst = std::max(worst, std::abs(mask.at<double>(3 * y, 3 * x) - expected[y * side + x]));
    // Double precision throughout: only the order of the blur's sums differs.
    QVERIFY2(worst < 1e-12, qPrintable(QString::number(worst)));
}

void FaceParsingMaskTest::pasted_classes_data()
{
    QTest::addColumn<int>("parsing_class");
    QTest::addColumn<bool>("pasted");
    const char* const names[] = {"background", "skin",      "nose",       "eyeglasses", "left eye",
                                 "right eye",  "left brow", "right brow", "left ear",   "right ear",
                                 "mouth",      "upper lip", "lower lip",  "hair",       "hat",
                                 "earring",    "necklace",  "neck",       "cloth"};
    for (int c = 0; c < 19; ++c)
        QTest::newRow(names[c]) << c << ((c >= 1 && c <= 13) || c == 15);
}

void FaceParsingMaskTest::pasted_classes()
{
    QFETCH(int, parsing_class);
    QFETCH(bool, pasted);
    QCOMPARE(FaceParsingMask::pasted(parsing_class), pasted);
    // A whole crop of one class, with a square of background in the middle.
    std::vector<std::uint8_t> classes(512 * 512, std::uint8_t(parsing_class));
    for (int y = 200; y < 312; ++y)
        std::fill_n(classes.begin() + y * 512 + 200, 112, std::uint8_t(0));
    const cv::Mat mask = FaceParsingMask::from_classes(classes, 512);

    double low, high;
    cv::minMaxLoc(mask, &low, &high);
    QVERIFY(low >= 0.0 && high <= 1.0 + 1e-12);
    // The cleared border, whatever the class.
    QCOMPARE(cv::countNonZero(mask.rowRange(0, 10)) + cv::countNonZero(mask.rowRange(502, 512)) +
                 cv::countNonZero(mask.colRange(0, 10)) + cv::countNonZero(mask.colRange(502, 512)),
             0);
    if (!pasted) {
        QCOMPARE(cv::countNonZero(mask), 0);
        return;
    }
    // Full well inside the class, a soft edge around the hole, the hole's middle nearly clear.
    QVERIFY(std::abs(mask.at<double>(100, 100) - 1.0) < 1e-9);
    // The blur mirrors at the crop's edge, so a class that reaches it stays full up to the cleared border.
    QVERIFY(std::abs(mask.at<double>(10, 256) - 1.0) < 1e-9);
    QVERIFY(mask.at<double>(256, 256) < 0.05);
    QVERIFY(mask.at<double>(256, 200) > 0.3 && mask.at<double>(256, 200) < 0.7);
}

void FaceParsingMaskTest::refuses_a_map_of_another_size()
{
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                             FaceParsingMask::from_classes(std::vector<std::uint8_t>(511 * 512, 1), 512));
}

QTEST_APPLESS_MAIN(FaceParsingMaskTest)
#include "FaceParsingMaskTest.moc"
