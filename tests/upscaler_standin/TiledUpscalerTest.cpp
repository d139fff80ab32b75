#include "TiledUpscaler.h"
#include "ModelProfile.h"
#include "TestPicture.h"

#include <opencv2/imgproc.hpp>

#include <QtTest>

// The resampler itself: tiling must not change a single pixel, and the sharpening must stay a
// sharpening of a Lanczos enlargement.
class TiledUpscalerTest : public QObject
{
    Q_OBJECT

private slots:
    void tiledEqualsOneTile_data();
    void tiledEqualsOneTile();
    void withoutSharpeningIsPlainLanczos();
    void sharpeningRaisesEdgeContrast();
    void progressCountsEveryTile();
};

namespace {

TiledUpscaler::Settings settings(int scale, int tile, double amount, bool keepAlpha = true)
{
    TiledUpscaler::Settings s;
    s.scale = scale;
    s.tileSize = tile;
    s.sharpenAmount = amount;
    s.sharpenSigma = 1.2;
    s.keepAlpha = keepAlpha;
    return s;
}

double edgeEnergy(const cv::Mat& picture)
{
    cv::Mat grey, lap;
    cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
    cv::Laplacian(grey, lap, CV_32F);
    return cv::norm(lap, cv::NORM_L1);
}

} // namespace

void TiledUpscalerTest::tiledEqualsOneTile_data()
{
    QTest::addColumn<QString>("model"); // sharpening as the program uses it
    QTest::addColumn<int>("scale");
    QTest::addColumn<int>("channels");
    QTest::addColumn<bool>("keepAlpha");
    QTest::addColumn<int>("tile");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");

    const QString video = "realesr-animevideov3";
    QTest::newRow("animevideov3 x2 colour tile 16") << video << 2 << 3 << true << 16 << 37 << 23;
    QTest::newRow("animevideov3 x3 colour tile 16") << video << 3 << 3 << true << 16 << 37 << 23;
    QTest::newRow("animevideov3 x4 alpha kept tile 16") << video << 4 << 4 << true << 16 << 37 << 23;
    QTest::newRow("animevideov3 x3 alpha dropped tile 16") << video << 3 << 4 << false << 16 << 37 << 23;
    QTest::newRow("animevideov3 x2 grey tile 16") << video << 2 << 1 << true << 16 << 37 << 23;
    QTest::newRow("x4plus colour tile 16") << "realesrgan-x4plus" << 4 << 3 << true << 16 << 37 << 23;
    QTest::newRow("x4plus-anime alpha tile 16")
        << "realesrgan-x4plus-anime" << 4 << 4 << true << 16 << 37 << 23;
    QTest::newRow("x4plus tile of one pixel") << "realesrgan-x4plus" << 4 << 3 << true << 1 << 13 << 9;
    QTest::newRow("animevideov3 x3 picture thinner than the margin")
        << video << 3 << 4 << true << 7 << 41 << 3;
    QTest::newRow("x4plus default tile") << "realesrgan-x4plus" << 4 << 3 << true << 0 << 601 << 277;
}

void TiledUpscalerTest::tiledEqualsOneTile()
{
    QFETCH(QString, model);
    QFETCH(int, scale);
    QFETCH(int, channels);
    QFETCH(bool, keepAlpha);
    QFETCH(int, tile);
    QFETCH(int, width);
    QFETCH(int, height);

    const auto profile = ModelProfile::find(model.toStdString());
    QVERIFY(profile && profile->supportsScale(scale));
    TiledUpscaler::Settings s = settings(scale, tile, profile->sharpenAmount(), keepAlpha);
    s.sharpenSigma = profile->sharpenSigma();
    const TiledUpscaler tiled(s);
    s.tileSize = 100000;
    const TiledUpscaler whole(s);

    const cv::Mat source = TestPicture::pattern(cv::Size(width, height), channels);
    QVERIFY(tiled.tileCount(source.size()) > 1);
    QCOMPARE(whole.tileCount(source.size()), 1);

    const cv::Mat a = tiled.upscale(source);
    const cv::Mat b = whole.upscale(source);
    QCOMPARE(a.size(), cv::Size(width * scale, height * scale));
    QCOMPARE(a.type(), b.type());
    QCOMPARE(a.channels(), channels == 4 && keepAlpha ? 4 : 3);
    QCOMPARE(cv::norm(a, b, cv::NORM_INF), 0.0);
}

void TiledUpscalerTest::withoutSharpeningIsPlainLanczos()
{
    const cv::Mat source = TestPicture::pattern(cv::Size(45, 31), 4);
    const cv::Mat ours = TiledUpscaler(settings(3, 16, 0.0)).upscale(source);
    cv::Mat reference;
    cv::resize(source, reference, cv::Size(), 3, 3, cv::INTER_LANCZOS4);
    QCOMPARE(cv::norm(ours, reference, cv::NORM_INF), 0.0);
}

void TiledUpscalerTest::sharpeningRaisesEdgeContrast()
{
    const cv::Mat source = TestPicture::pattern(cv::Size(48, 32), 4);
    const cv::Mat plain = TiledUpscaler(settings(4, 16, 0.0, false)).upscale(source);
    const cv::Mat light = TiledUpscaler(settings(4, 16, 0.35, false)).upscale(source);
    const cv::Mat strong = TiledUpscaler(settings(4, 16, 0.7, false)).upscale(source);

    QVERIFY(edgeEnergy(light) > edgeEnergy(plain) * 1.1);
    QVERIFY(edgeEnergy(strong) > edgeEnergy(light) * 1.1);
    // Still the same picture: sharpening moves values a little, it does not repaint.
    QVERIFY(cv::norm(strong, plain, cv::NORM_L1) / static_cast<double>(plain.total() * 3) < 8.0);

    // Alpha is carried through unsharpened.
    const cv::Mat withAlpha = TiledUpscaler(settings(4, 16, 0.7, true)).upscale(source);
    cv::Mat plainAlpha, sharpAlpha, reference;
    cv::resize(source, reference, cv::Size(), 4, 4, cv::INTER_LANCZOS4);
    cv::extractChannel(reference, plainAlpha, 3);
    cv::extractChannel(withAlpha, sharpAlpha, 3);
    QCOMPARE(cv::norm(sharpAlpha, plainAlpha, cv::NORM_INF), 0.0);
}

void TiledUpscalerTest::progressCountsEveryTile()
{
    const cv::Mat source = TestPicture::pattern(cv::Size(37, 23), 3);
    const TiledUpscaler upscaler(settings(2, 10, 0.35));
    std::vector<std::pair<int, int>> calls;
    upscaler.upscale(source, [&calls](int done, int total) { calls.emplace_back(done, total); });

    QCOMPARE(static_cast<int>(calls.size()), 4 * 3);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        QCOMPARE(calls[i].first, static_cast<int>(i) + 1);
        QCOMPARE(calls[i].second, 12);
    }
}

QTEST_GUILESS_MAIN(TiledUpscalerTest)
#include "TiledUpscalerTest.moc"
