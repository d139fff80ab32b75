#include "FileChecks.h"
#include "MemoryBudget.h"
#include "PartialFile.h"
#include "PictureHeader.h"
#include "TestPicture.h"

#include <opencv2/imgcodecs.hpp>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <memory>
#include <sstream>

#ifndef Q_OS_WIN
#include <unistd.h>
#endif

// What the stand-in knows of a picture before decoding it, the memory it allows itself, and the file its
// result is made in.
class StandinFilesTest : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void headerOfEncodedPictures_data();
    void headerOfEncodedPictures();
    void headerOfCraftedBytes_data();
    void headerOfCraftedBytes();
    void memoryBudget_data();
    void memoryBudget();
    void partialFileAppearsOnlyWhole_data();
    void partialFileAppearsOnlyWhole();
    void partialFileInUnwritableFolderThrows();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

Q_DECLARE_METATYPE(PartialFile::Kind)

namespace {

std::optional<PictureHeader> headerOf(const QByteArray& bytes)
{
    std::istringstream in(bytes.toStdString());
    return PictureHeader::read(in);
}

QByteArray le(quint32 value, int bytes)
{
    QByteArray out(4, '\0');
    qToLittleEndian(value, out.data());
    return out.left(bytes);
}

QByteArray be16(quint16 value)
{
    QByteArray out(2, '\0');
    qToBigEndian(value, out.data());
    return out;
}

QByteArray pngStart(quint32 width, quint32 height, int depth, int colourType)
{
    QByteArray ihdr(13, '\0');
    qToBigEndian(width, ihdr.data());
    qToBigEndian(height, ihdr.data() + 4);
    ihdr[8] = char(depth);
    ihdr[9] = char(colourType);
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + TestPicture::pngChunk("IHDR", ihdr);
}

// A file header and BITMAPINFOHEADER, with no pixels after them.
QByteArray bmpHeader(qint32 width, qint32 height, int bitsPerPixel)
{
    return "BM" + le(54, 4) + le(0, 4) + le(54, 4) + le(40, 4) + le(static_cast<quint32>(width), 4) +
           le(static_cast<quint32>(height), 4) + le(1, 2) + le(static_cast<quint32>(bitsPerPixel), 2) +
           QByteArray(24, '\0');
}

// A JPEG start with an APP0 segment, stray bytes, fill bytes and a frame header.
QByteArray jpegStart(quint16 width, quint16 height, int components)
{
    return QByteArray("\xff\xd8", 2) + "\xff\xe0" + be16(16) + QByteArray(14, 'j') + "xx" + "\xff\xff\xc0" +
           be16(8 + 3 * components) + "\x08" + be16(height) + be16(width) + char(components) +
           QByteArray(3 * components, '\x11') + "\xff\xda";
}

QByteArray webpVp8x(quint32 width, quint32 height, bool alpha)
{
    return "RIFF" + le(30, 4) + "WEBPVP8X" + le(10, 4) + char(alpha ? 0x10 : 0) + QByteArray(3, '\0') +
           le(width - 1, 3) + le(height - 1, 3);
}

MemoryBudget::Job job(std::int64_t width, std::int64_t height, int channels, int bytesPerSample, int scale,
                      int outputChannels)
{
    MemoryBudget::Job j;
    j.input = PictureHeader{"png", width, height, channels, bytesPerSample};
    j.fileBytes = static_cast<std::uint64_t>(width * height); // a poorly compressed file
    j.outputScale = scale;
    j.outputChannels = outputChannels;
    j.resultBytesPerSample = bytesPerSample;
    j.weightsBytes = 66791948;                   // RealESRGAN_x4plus.pth
    j.tileWorkingBytes = std::uint64_t(1) << 30; // the most an automatic tile takes
    return j;
}

} // namespace

void StandinFilesTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void StandinFilesTest::headerOfEncodedPictures_data()
{
    QTest::addColumn<QString>("extension");
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("depth");
    QTest::addColumn<QList<int>>("params");
    QTest::addColumn<QString>("kind");

    QTest::newRow("grey png") << ".png" << 1 << int(CV_8U) << QList<int>{} << "png";
    QTest::newRow("colour png") << ".png" << 3 << int(CV_8U) << QList<int>{} << "png";
    QTest::newRow("16-bit png") << ".png" << 3 << int(CV_16U) << QList<int>{} << "png";
    QTest::newRow("rgba png") << ".png" << 4 << int(CV_8U) << QList<int>{} << "png";
    QTest::newRow("grey jpg") << ".jpg" << 1 << int(CV_8U) << QList<int>{} << "jpg";
    QTest::newRow("colour jpg") << ".jpg" << 3 << int(CV_8U) << QList<int>{} << "jpg";
    QTest::newRow("progressive jpg") << ".jpg" << 3 << int(CV_8U)
                                     << QList<int>{cv::IMWRITE_JPEG_PROGRESSIVE, 1} << "jpg";
    QTest::newRow("lossy webp") << ".webp" << 3 << int(CV_8U) << QList<int>{} << "webp";
    QTest::newRow("lossless webp with alpha")
        << ".webp" << 4 << int(CV_8U) << QList<int>{cv::IMWRITE_WEBP_QUALITY, 101} << "webp";
    QTest::newRow("bmp") << ".bmp" << 3 << int(CV_8U) << QList<int>{} << "bmp";
    QTest::newRow("32-bit bmp") << ".bmp" << 4 << int(CV_8U) << QList<int>{} << "bmp";
}

void StandinFilesTest::headerOfEncodedPictures()
{
    QFETCH(QString, extension);
    QFETCH(int, channels);
    QFETCH(int, depth);
    QFETCH(QList<int>, params);
    QFETCH(QString, kind);

    // Odd sizes, different across, so a swapped width and height shows.
    const cv::Mat picture = TestPicture::pattern(cv::Size(301, 77), channels, depth);
    std::vector<uchar> bytes;
    QVERIFY(cv::imencode(extension.toStdString(), picture, bytes,
                         std::vector<int>(params.begin(), params.end())));
    const QByteArray encoded(reinterpret_cast<const char*>(bytes.data()),
                             static_cast<qsizetype>(bytes.size()));

    const auto header = headerOf(encoded);
    QVERIFY(header);
    QCOMPARE(QString::fromStdString(header->kind), kind);
    QCOMPARE(qint64(header->width), qint64(301));
    QCOMPARE(qint64(header->height), qint64(77));
    // The header may promise more than comes out, never less: it bounds the memory.
    const cv::Mat decoded = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
    QVERIFY(header->channels >= decoded.channels());
    QCOMPARE(header->bytesPerSample, int(decoded.elemSize1()));
}

void StandinFilesTest::headerOfCraftedBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("kind"); // empty: no header
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("channels");

    QTest::newRow("png header of a bomb") << pngStart(32000, 32000, 1, 0) << "png" << 32000 << 32000 << 1;
    QTest::newRow("palette png may come out with alpha") << pngStart(10, 20, 8, 3) << "png" << 10 << 20 << 4;
    QTest::newRow("png signature alone") << pngStart(1, 1, 8, 0).left(8) << "" << 0 << 0 << 0;
    QTest::newRow("png of width 0") << pngStart(0, 5, 8, 0) << "" << 0 << 0 << 0;
    QTest::newRow("png of width 2^31") << pngStart(0x80000000u, 5, 8, 0) << "" << 0 << 0 << 0;
    QTest::newRow("bmp of 1 KB claiming 16000x16000")
        << bmpHeader(16000, 16000, 24) + QByteArray(970, '\0') << "bmp" << 16000 << 16000 << 3;
    QTest::newRow("bmp stored top down") << bmpHeader(640, -480, 32) << "bmp" << 640 << 480 << 4;
    QTest::newRow("bmp of negative width") << bmpHeader(-640, 480, 24) << "" << 0 << 0 << 0;
    QTest::newRow("os/2 bmp") << QByteArray("BM") + le(26, 4) + le(0, 4) + le(26, 4) + le(12, 4) +
                                     le(800, 2) + le(600, 2) + le(1, 2) + le(24, 2)
                              << "bmp" << 800 << 600 << 3;
    QTest::newRow("jpg after a segment and stray bytes")
        << jpegStart(60000, 50000, 3) << "jpg" << 60000 << 50000 << 3;
    QTest::newRow("grey jpg") << jpegStart(100, 50, 1) << "jpg" << 100 << 50 << 1;
    QTest::newRow("jpg of no components") << jpegStart(100, 50, 0) << "" << 0 << 0 << 0;
    QTest::newRow("jpg whose height comes later") << jpegStart(100, 0, 3) << "" << 0 << 0 << 0;
    QTest::newRow("jpg without a frame header") << QByteArray("\xff\xd8\xff\xe0\x00\x04"
                                                              "ab\xff\xd9",
                                                              10)
                                                << "" << 0 << 0 << 0;
    QTest::newRow("jpg cut short") << jpegStart(100, 50, 3).left(30) << "" << 0 << 0 << 0;
    QTest::newRow("extended webp") << webpVp8x(20000, 100, true) << "webp" << 20000 << 100 << 4;
    QTest::newRow("riff that is no webp")
        << QByteArray("RIFF\x10\0\0\0WAVEfmt ", 16) + QByteArray(20, '\0') << "" << 0 << 0 << 0;
    QTest::newRow("text") << QByteArray("this is not a picture\n") << "" << 0 << 0 << 0;
    QTest::newRow("empty") << QByteArray() << "" << 0 << 0 << 0;
}

void StandinFilesTest::headerOfCraftedBytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, kind);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, channels);

    const auto header = headerOf(bytes);
    // Read from memory, the same answer.
    const auto fromMemory = PictureHeader::read(reinterpret_cast<const unsigned char*>(bytes.constData()),
                                                std::size_t(bytes.size()));
    QCOMPARE(fromMemory.has_value(), header.has_value());
    if (kind.isEmpty()) {
        QVERIFY(!header);
        return;
    }
    QCOMPARE(fromMemory->width, header->width);
    QCOMPARE(fromMemory->height, header->height);
    QCOMPARE(fromMemory->channels, header->channels);
    QVERIFY(header);
    QCOMPARE(QString::fromStdString(header->kind), kind);
    QCOMPARE(qint64(header->width), qint64(width));
    QCOMPARE(qint64(header->height), qint64(height));
    QCOMPARE(header->channels, channels);
}

void StandinFilesTest::memoryBudget_data()
{
    QTest::addColumn<qint64>("width");
    QTest::addColumn<qint64>("height");
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("bytesPerSample");
    QTest::addColumn<int>("scale");
    QTest::addColumn<int>("outputChannels");
    QTest::addColumn<bool>("fits");

    QTest::newRow("12000x9000 photograph at 4") << 12000LL << 9000LL << 3 << 1 << 4 << 3 << true;
    QTest::newRow("6000x4500 16-bit with alpha at 4") << 6000LL << 4500LL << 4 << 2 << 4 << 4 << true;
    QTest::newRow("12000x9000 16-bit with alpha at 4") << 12000LL << 9000LL << 4 << 2 << 4 << 4 << false;
    QTest::newRow("12000x9000 at 3, beside its x4 result") << 12000LL << 9000LL << 3 << 1 << 3 << 3 << true;
    QTest::newRow("14000x10000 at 3, beside its x4 result")
        << 14000LL << 10000LL << 3 << 1 << 3 << 3 << false;
    QTest::newRow("32000x32000 bomb at 2") << 32000LL << 32000LL << 1 << 1 << 2 << 3 << false;
    QTest::newRow("16000x16000 bmp at 4") << 16000LL << 16000LL << 3 << 1 << 4 << 3 << false;
    QTest::newRow("sizes whose product overflows")
        << 2147483647LL << 2147483647LL << 4 << 2 << 4 << 4 << false;
    QTest::newRow("a long strip") << 1000000LL << 1LL << 3 << 1 << 4 << 3 << true;
}

void StandinFilesTest::memoryBudget()
{
    QFETCH(qint64, width);
    QFETCH(qint64, height);
    QFETCH(int, channels);
    QFETCH(int, bytesPerSample);
    QFETCH(int, scale);
    QFETCH(int, outputChannels);
    QFETCH(bool, fits);

    const MemoryBudget::Job j = job(width, height, channels, bytesPerSample, scale, outputChannels);
    QCOMPARE(MemoryBudget::fits(j), fits);
    // Never less than the network's x4 result alone.
    QVERIFY(MemoryBudget::peakBytes(j) >=
            double(width) * double(height) * 16 * outputChannels * bytesPerSample);
}

void StandinFilesTest::partialFileAppearsOnlyWhole_data()
{
    QTest::addColumn<PartialFile::Kind>("kind");
    QTest::addColumn<bool>("targetThere"); // a file at the target before
    QTest::addColumn<bool>("commit");

    for (const auto kind : {PartialFile::Kind::Nameless, PartialFile::Kind::Named}) {
        const QString name = kind == PartialFile::Kind::Nameless ? "nameless" : "named";
        QTest::newRow(qPrintable(name + ", committed")) << kind << false << true;
        QTest::newRow(qPrintable(name + ", committed over a file")) << kind << true << true;
        QTest::newRow(qPrintable(name + ", abandoned")) << kind << false << false;
        QTest::newRow(qPrintable(name + ", abandoned beside a file")) << kind << true << false;
    }
}

void StandinFilesTest::partialFileAppearsOnlyWhole()
{
    QFETCH(PartialFile::Kind, kind);
    QFETCH(bool, targetThere);
    QFETCH(bool, commit);

    const QString target = m_dir->filePath(QString::fromUtf8("résultat.png"));
    if (targetThere) {
        QFile earlier(target);
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        earlier.write("earlier");
    }
    const QStringList before = entries_of(m_dir->path());
    const QByteArray content(100000, 'r');
    {
        PartialFile file(target.toStdString(), kind);
#ifdef Q_OS_LINUX
        QCOMPARE(file.kind(), kind); // Linux has nameless files
#endif
        file.write(content.constData(), 50000);
        file.write(content.constData() + 50000, 50000);
        if (file.kind() == PartialFile::Kind::Nameless)
            QCOMPARE(entries_of(m_dir->path()), before); // nothing to leave behind, even if killed now
        else
            QCOMPARE(entries_of(m_dir->path()).size(), before.size() + 1);
        if (commit)
            file.commit();
    }
    QCOMPARE(entries_of(m_dir->path()), commit ? QStringList{QString::fromUtf8("résultat.png")} : before);
    QFile result(target);
    if (commit || targetThere) {
        QVERIFY(result.open(QIODevice::ReadOnly));
        QCOMPARE(result.readAll(), commit ? content : QByteArray("earlier"));
    }
}

void StandinFilesTest::partialFileInUnwritableFolderThrows()
{
#ifdef Q_OS_WIN
    QSKIP("a folder closed to its owner takes access lists on Windows");
#else
    // Permissions don't hold back root; a folder of /sys does.
    QString folder = "/sys";
    if (geteuid() != 0) {
        folder = m_dir->filePath("closed");
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    }
    for (const auto kind : {PartialFile::Kind::Nameless, PartialFile::Kind::Named}) {
        try {
            PartialFile file((folder + "/out.png").toStdString(), kind);
            QFAIL("opened a file in a folder that takes none");
        } catch (const std::runtime_error& e) {
            QVERIFY2(QString(e.what()).contains("cannot write in the output folder"), e.what());
        }
    }
    QVERIFY(!QFileInfo::exists(folder + "/out.png"));
#endif
}

QTEST_GUILESS_MAIN(StandinFilesTest)
#include "StandinFilesTest.moc"
