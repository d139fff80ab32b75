#include "TiledUpscaler.h"
#include "ModelProfile.h"
#include "ModelWeights.h"
#include "TestPicture.h"
#include "checkpoint/CheckpointLoader.h"
#include "networks/RrdbNetwork.h"
#include "runtime/ExecutionContext.h"
#include "tensor/ParameterSet.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <filesystem>

// The tiling's memory and grid, and the weights files the networks refuse. What the networks compute is
// checked against the reference results through the program (UpscalerProgramTest).
class TiledUpscalerTest : public QObject
{
    Q_OBJECT

private slots:
    void workingMemoryIsBoundedByTheTile_data();
    void workingMemoryIsBoundedByTheTile();
    void progressCountsEveryTile();
    void rrdbTailInBandsEqualsOnePiece_data();
    void rrdbTailInBandsEqualsOnePiece();
    void refusesWeightsThatDoNotFit_data();
    void refusesWeightsThatDoNotFit();
};

namespace {

const QString data = QStringLiteral(QUORVEL_TEST_DATA_DIR "/upscaler/");

std::unique_ptr<SuperResolutionNetwork> network(const QString& file, const std::string& model)
{
    return ModelWeights::loadFile(std::filesystem::u8path((data + file).toStdString()),
                                  *ModelProfile::find(model));
}

// Tiles side by side on a machine of any size.
constexpr int kWorkers = 3;

TiledUpscaler::Settings tiles(int size, bool augment = false)
{
    TiledUpscaler::Settings settings;
    settings.tileSize = size;
    settings.augment = augment;
    settings.workers = kWorkers;
    return settings;
}

} // namespace

void TiledUpscalerTest::workingMemoryIsBoundedByTheTile_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("model");
    QTest::addColumn<bool>("augment");

    QTest::newRow("RRDB") << "rrdb-narrow.pth"
                          << "realesrgan-x4plus" << false;
    QTest::newRow("compact, augmented") << "compact-narrow-legacy.pth"
                                        << "realesr-animevideov3" << true;
}

void TiledUpscalerTest::workingMemoryIsBoundedByTheTile()
{
    QFETCH(QString, file);
    QFETCH(QString, model);
    QFETCH(bool, augment);
    const auto net = network(file, model.toStdString());

    // A tile with its overlap of 10 on each side is 84 x 84, however large the picture; one is in
    // progress per thread.
    const cv::Size huge(100000, 80000);
    const TiledUpscaler tiled(*net, tiles(64, augment));
    QCOMPARE(tiled.tilesAtOnce(huge), kWorkers);
    const std::size_t tile = tiled.tileWorkingBytes(huge);
    QCOMPARE(tile, TiledUpscaler(*net, tiles(0, augment)).tileWorkingBytes(cv::Size(84, 84)) *
                       std::size_t(kWorkers));
    QVERIFY(tile < TiledUpscaler(*net, tiles(80, augment)).tileWorkingBytes(huge));

    // A tile at least as large as the picture is the whole picture in one piece.
    const cv::Size small(120, 96);
    const TiledUpscaler large(*net, tiles(4096, augment));
    QCOMPARE(large.tileCount(small), 1);
    QCOMPARE(large.tileWorkingBytes(small), TiledUpscaler(*net, tiles(0, augment)).tileWorkingBytes(small));

    // The automatic size: the whole picture when it fits, else the largest tile within the budget.
    const std::size_t budget = (std::size_t(64) << 20) * std::size_t(kWorkers);
    QCOMPARE(TiledUpscaler::tileSizeWithin(*net, tiles(0, augment), small, budget), 120);
    const cv::Size largePicture(20000, 15000);
    const int chosen = TiledUpscaler::tileSizeWithin(*net, tiles(0, augment), largePicture, budget);
    QVERIFY2(chosen >= 32 && chosen < 1000, qPrintable(QString::number(chosen)));
    QVERIFY(TiledUpscaler(*net, tiles(chosen, augment)).tileWorkingBytes(largePicture) <= budget);
    QVERIFY(TiledUpscaler(*net, tiles(chosen + 16, augment)).tileWorkingBytes(largePicture) > budget);
}

void TiledUpscalerTest::progressCountsEveryTile()
{
    const auto net = network("compact-narrow-legacy.pth", "realesr-animevideov3");
    const TiledUpscaler upscaler(*net, tiles(16));
    const cv::Mat source = TestPicture::pattern(cv::Size(37, 23), 3);
    QCOMPARE(upscaler.tileCount(source.size()), 6);
    QList<int> done;
    const cv::Mat result = upscaler.upscale(source, [&](int d, int total) {
        QCOMPARE(total, 6);
        done << d;
    });
    QCOMPARE(done, (QList<int>{1, 2, 3, 4, 5, 6}));
    QCOMPARE(result.size(), cv::Size(37 * 4, 23 * 4));
}

void TiledUpscalerTest::rrdbTailInBandsEqualsOnePiece_data()
{
    QTest::addColumn<int>("bandBytes");

    // Bands of one row (each with its context of two rows above and below) and of seven, which does not
    // divide the 96 rows.
    QTest::newRow("1 row") << 1;
    QTest::newRow("7 rows") << 7 * 2 * 4 * 128 * (2 * 16 + 3);
}

void TiledUpscalerTest::rrdbTailInBandsEqualsOnePiece()
{
    QFETCH(int, bandBytes);
    const std::string file = (data + "rrdb-narrow.pth").toStdString();
    const RrdbNetwork whole(load_checkpoint(file));
    const RrdbNetwork banded(load_checkpoint(file), std::size_t(bandBytes));

    const cv::Mat picture = TestPicture::load(data + "photo.png");
    FeatureMap input(3, picture.rows, picture.cols);
    for (int y = 0; y < picture.rows; ++y)
        for (int x = 0; x < picture.cols; ++x)
            for (int c = 0; c < 3; ++c)
                input.plane(c)[std::size_t(y) * picture.cols + x] =
                    picture.at<cv::Vec3b>(y, x)[2 - c] / 255.0f;
    ExecutionContext context(kWorkers);
    const FeatureMap expected = whole.upscale(context, input);
    const FeatureMap result = banded.upscale(context, input);
    QCOMPARE(result.data.size(), expected.data.size());
    float largest = 0;
    for (std::size_t i = 0; i < result.data.size(); ++i)
        largest = std::max(largest, std::abs(result.data[i] - expected.data[i]));
    // The same sums, only grouped otherwise by the convolutions' own tiling.
    QVERIFY2(largest < 1e-5f, qPrintable(QString::number(largest)));
}

void TiledUpscalerTest::refusesWeightsThatDoNotFit_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("keptBytes"); // 0: all
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("message");

    QTest::newRow("truncated") << "rrdb-narrow.pth" << 200000 << "realesrgan-x4plus"
                               << "do not load";
    QTest::newRow("compact weights for an RRDB model")
        << "compact-narrow-legacy.pth" << 0 << "realesrgan-x4plus-anime"
        << "conv_first.weight";
    QTest::newRow("RRDB weights for the compact model") << "rrdb-narrow.pth" << 0 << "realesr-animevideov3"
                                                        << "body.0.weight";
    QTest::newRow("not a checkpoint") << "photo.png" << 0 << "realesrgan-x4plus"
                                      << "do not load";
}

void TiledUpscalerTest::refusesWeightsThatDoNotFit()
{
    QFETCH(QString, file);
    QFETCH(int, keptBytes);
    QFETCH(QString, model);
    QFETCH(QString, message);

    QTemporaryDir dir;
    QFile source(data + file);
    QVERIFY(source.open(QIODevice::ReadOnly));
    const QByteArray bytes = keptBytes > 0 ? source.read(keptBytes) : source.readAll();
    QFile copy(dir.filePath("weights.pth"));
    QVERIFY(copy.open(QIODevice::WriteOnly));
    copy.write(bytes);
    copy.close();

    try {
        ModelWeights::loadFile(std::filesystem::u8path(copy.fileName().toStdString()),
                               *ModelProfile::find(model.toStdString()));
        QFAIL("the weights were taken");
    } catch (const std::runtime_error& e) {
        QVERIFY2(QString(e.what()).contains(message), e.what());
        QVERIFY2(QString(e.what()).contains("weights.pth"), e.what());
    }
}

QTEST_GUILESS_MAIN(TiledUpscalerTest)
#include "TiledUpscalerTest.moc"
