#include "FileChecks.h"
#include "LocalHttpServer.h"
#include "TestPicture.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#ifndef Q_OS_WIN
#include <unistd.h>
#endif

// The built realesrgan-ncnn-vulkan, run as the application runs it: separate arguments, no shell,
// progress and messages read from its output; its results against the reference networks' and its weights
// download against the tests' local server.
class UpscalerProgramTest : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void matchesTheReferenceResults_data();
    void matchesTheReferenceResults();
    void downloadsMissingWeightsOnce();
    void failedDownloadsLeaveNothing_data();
    void failedDownloadsLeaveNothing();
    void refusesWeightsThatDoNotLoad_data();
    void refusesWeightsThatDoNotLoad();
    void findsWeightsInTheNamedFolder();
    void errorsLeaveNothingBehind_data();
    void errorsLeaveNothingBehind();
    void writesScaledPictureInAskedFormat_data();
    void writesScaledPictureInAskedFormat();
    void alphaFollowsOutputFormat_data();
    void alphaFollowsOutputFormat();
    void readsOtherKindsOfInput_data();
    void readsOtherKindsOfInput();
    void acceptsTheOriginalsOtherOptions_data();
    void acceptsTheOriginalsOtherOptions();
    void helpPrintsUsage();
    void refusesBeforeAnyWork_data();
    void refusesBeforeAnyWork();
    void webpAtItsLargestSideWorks();
    void killedMidwayLeavesNothing();

private:
    struct Result
    {
        int exitCode = -1;
        QString err;
        QString out;
    };

    // Runs the program in the fixture folder, whose models/ holds the narrow test networks under the real
    // names; downloads go to `mirror` (by default an address where nothing answers). The event loop runs
    // meanwhile, for a local server.
    Result run(const QStringList& args, const QString& mirror = QStringLiteral("http://127.0.0.1:9")) const;
    // run() while the event loop serves the local server's answers.
    void installWeights(const QString& folder) const;
    // Replaces IN, OUT, TEXT, MISSING, NODIR, DIR and MODELS by paths in the fixture folder.
    QStringList expand(const QStringList& args) const;
    QString path(const QString& name) const { return m_dir->filePath(name); }

    std::unique_ptr<QTemporaryDir> m_dir;
};

namespace {

const QString data = QStringLiteral(QUORVEL_TEST_DATA_DIR "/upscaler/");
const cv::Size inputSize(37, 23);

// The narrow test networks under the files' real names.
const QList<QPair<QString, QString>> weightsFiles{
    {"rrdb-narrow.pth", "RealESRGAN_x4plus.pth"},
    {"rrdb-narrow.pth", "RealESRGAN_x4plus_anime_6B.pth"},
    {"compact-narrow-legacy.pth", "realesr-animevideov3.pth"},
};
const QString x4plusPath = "/xinntao/Real-ESRGAN/releases/download/v0.1.0/RealESRGAN_x4plus.pth";

QByteArray contentsOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
const int tileForTests = 16; // 3 x 2 tiles on inputSize

const QByteArray pngMagic("\x89PNG\r\n\x1a\n", 8);
const QByteArray jpgMagic("\xff\xd8\xff", 3);

bool hasMagic(const QByteArray& head, const QString& format)
{
    if (format == "png")
        return head.startsWith(pngMagic);
    if (format == "jpg")
        return head.startsWith(jpgMagic);
    return head.size() >= 12 && head.left(4) == "RIFF" && head.mid(8, 4) == "WEBP";
}

// Lines end in LF, or CR LF where standard error is in text mode (Windows).
QStringList lines(const QString& text)
{
    static const QRegularExpression lineEnd("[\r\n]+");
    return text.split(lineEnd, Qt::SkipEmptyParts);
}

} // namespace

void UpscalerProgramTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    installWeights(path("models"));
    QVERIFY(TestPicture::save(TestPicture::pattern(inputSize, 3), path("in.png")));
    QFile text(path("notes.txt"));
    QVERIFY(text.open(QIODevice::WriteOnly));
    text.write("this is not a picture\n");
}

void UpscalerProgramTest::installWeights(const QString& folder) const
{
    QVERIFY(QDir().mkpath(folder));
    for (const auto& [from, to] : weightsFiles)
        QVERIFY(QFile::copy(data + from, folder + "/" + to));
}

UpscalerProgramTest::Result UpscalerProgramTest::run(const QStringList& args, const QString& mirror) const
{
    QProcess process;
    process.setWorkingDirectory(m_dir->path());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QUORVEL_WEIGHTS_BASE_URL", mirror);
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(UPSCALER_PROGRAM), args);
    Result result;
    // Waiting with the event loop running: a local server answers from this thread.
    const bool finished = process.waitForStarted(10000) &&
                          QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 120000);
    if (!finished) {
        result.err = QStringLiteral("did not run to its end: ") + process.errorString();
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    result.err = QString::fromUtf8(process.readAllStandardError());
    if (result.exitCode == -2)
        result.err += QStringLiteral("\ncrashed: ") + process.errorString();
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    return result;
}

QStringList UpscalerProgramTest::expand(const QStringList& args) const
{
    QStringList expanded;
    for (const QString& a : args) {
        if (a == "IN")
            expanded << path("in.png");
        else if (a == "OUT")
            expanded << path("out.png");
        else if (a == "TEXT")
            expanded << path("notes.txt");
        else if (a == "MISSING")
            expanded << path("absent.png");
        else if (a == "NODIR")
            expanded << path("no-such-folder/out.png");
        else if (a == "DIR")
            expanded << m_dir->path();
        else if (a == "MODELS")
            expanded << path("models");
        else
            expanded << a;
    }
    return expanded;
}

void UpscalerProgramTest::matchesTheReferenceResults_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("expected");

    const QStringList x4plus{"-n", "realesrgan-x4plus"};
    const QStringList video{"-n", "realesr-animevideov3"};
    // Tiles of 20 on the 64 x 48 photograph: 4 x 3, the last column and row narrower.
    const QStringList tiled{"-t", "20"};
    QTest::newRow("RRDB, whole") << "photo.png" << x4plus << "rrdb.x4.png";
    QTest::newRow("RRDB, tiled") << "photo.png" << x4plus + tiled << "rrdb.x4.tile20.png";
    QTest::newRow("RRDB, alpha") << "photo-alpha.png" << x4plus << "rrdb.alpha.x4.png";
    QTest::newRow("RRDB, augmented and tiled")
        << "photo.png" << x4plus + tiled + QStringList{"-x"} << "rrdb.tta.x4.tile20.png";
    QTest::newRow("RRDB of the anime model, tiled")
        << "photo.png" << QStringList{"-n", "realesrgan-x4plus-anime"} + tiled << "rrdb.x4.tile20.png";
    QTest::newRow("compact, whole") << "photo.png" << video << "compact.x4.png";
    QTest::newRow("compact, tiled") << "photo.png" << video + tiled << "compact.x4.tile20.png";
    QTest::newRow("compact, alpha, tiled")
        << "photo-alpha.png" << video + tiled << "compact.alpha.x4.tile20.png";
    QTest::newRow("compact, grey") << "photo-grey.png" << video << "compact.grey.x4.png";
    QTest::newRow("compact, 16-bit") << "photo-16bit.png" << video << "compact.16bit.x4.png";
    QTest::newRow("compact, x2") << "photo.png" << video + QStringList{"-s", "2"} << "compact.x2.png";
    QTest::newRow("compact, x3") << "photo.png" << video + QStringList{"-s", "3"} << "compact.x3.png";
    QTest::newRow("compact, augmented") << "photo.png" << video + QStringList{"-x"} << "compact.tta.x4.png";
}

void UpscalerProgramTest::matchesTheReferenceResults()
{
    QFETCH(QString, input);
    QFETCH(QStringList, options);
    QFETCH(QString, expected);

    const Result r = run(QStringList{"-i", data + input, "-o", path("out.png"), "-f", "png"} + options);
    QVERIFY2(r.exitCode == 0, qPrintable(QStringLiteral("exit code %1: %2").arg(r.exitCode).arg(r.err)));

    const cv::Mat result = TestPicture::load(path("out.png"));
    const cv::Mat reference = TestPicture::load(data + expected);
    QVERIFY(!reference.empty());
    QCOMPARE(result.size(), reference.size());
    QCOMPARE(result.type(), reference.type());
    // Within one level: the reference sums in another order. A level off everywhere (truncation, ties
    // rounded away from zero) would touch far more than a few values.
    cv::Mat difference;
    cv::absdiff(result, reference, difference);
    difference = difference.reshape(1);
    QVERIFY2(cv::norm(difference, cv::NORM_INF) <= 1.0,
             qPrintable(QString::number(cv::norm(difference, cv::NORM_INF))));
    const double share = cv::countNonZero(difference) / double(difference.total());
    QVERIFY2(share < 0.01, qPrintable(QString::number(share)));
}

void UpscalerProgramTest::downloadsMissingWeightsOnce()
{
    LocalHttpServer server;
    QVERIFY(server.listen());
    const QByteArray weights = contentsOf(data + "rrdb-narrow.pth");
    server.serve(x4plusPath, weights);
    QVERIFY(QFile::remove(path("models/RealESRGAN_x4plus.pth")));
    const QStringList args{"-i", "IN", "-o", "OUT", "-n", "realesrgan-x4plus", "-f", "png"};

    const Result first = run(expand(args), server.base_url());
    QVERIFY2(first.exitCode == 0, qPrintable(first.err));
    QCOMPARE(server.requested_paths, QStringList{x4plusPath});
    QCOMPARE(contentsOf(path("models/RealESRGAN_x4plus.pth")), weights);
    QVERIFY2(first.err.contains("downloading the weights of realesrgan-x4plus from " + server.base_url()),
             qPrintable(first.err));
    QVERIFY2(first.err.contains("downloaded 0.4 MiB of 0.4 MiB"), qPrintable(first.err));
    // Progress in percent is the upscale's alone.
    QCOMPARE(first.err.count('%'), 1);
    QCOMPARE(TestPicture::load(path("out.png")).size(), cv::Size(inputSize.width * 4, inputSize.height * 4));

    QVERIFY(QFile::remove(path("out.png")));
    const Result second = run(expand(args), server.base_url());
    QVERIFY2(second.exitCode == 0, qPrintable(second.err));
    QCOMPARE(server.requested_paths.size(), 1);
    QVERIFY(!second.err.contains("download"));
    QVERIFY(QFileInfo::exists(path("out.png")));
}

void UpscalerProgramTest::failedDownloadsLeaveNothing_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("message");

    QTest::newRow("not found") << "404"
                               << "HTTP status 404";
    QTest::newRow("body cut off") << "cut"
                                  << "download of";
    QTest::newRow("not a weights file") << "picture"
                                        << "is not the weights of realesrgan-x4plus";
    QTest::newRow("announced larger than 2 GiB") << "huge"
                                                 << "larger than 2 GiB";
}

void UpscalerProgramTest::failedDownloadsLeaveNothing()
{
    QFETCH(QString, answer);
    QFETCH(QString, message);

    LocalHttpServer server;
    QVERIFY(server.listen());
    if (answer == "cut")
        server.drop_mid_body(x4plusPath, contentsOf(data + "rrdb-narrow.pth"));
    else if (answer == "picture")
        server.serve(x4plusPath, contentsOf(data + "photo.png"));
    else if (answer == "huge")
        // Refused at the announcement, not after 2 GiB arrived.
        server.announce(x4plusPath, (qint64(2) << 30) + 1, contentsOf(data + "rrdb-narrow.pth"));
    QVERIFY(QFile::remove(path("models/RealESRGAN_x4plus.pth")));
    const QStringList models = entries_of(path("models"));

    const Result r = run(expand({"-i", "IN", "-o", "OUT", "-n", "realesrgan-x4plus"}), server.base_url());
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(server.requested_paths, QStringList{x4plusPath});
    const QStringList errors = lines(r.err).filter(QRegularExpression("^error: "));
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().contains(message), qPrintable(r.err));
    QVERIFY(!r.err.contains('%'));
    QCOMPARE(entries_of(path("models")), models);
    QVERIFY(!QFileInfo::exists(path("out.png")));
}

void UpscalerProgramTest::refusesWeightsThatDoNotLoad_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<int>("keptBytes"); // 0: all
    QTest::addColumn<QString>("message");

    QTest::newRow("truncated") << "rrdb-narrow.pth" << 300000 << "do not load";
    QTest::newRow("the compact network's") << "compact-narrow-legacy.pth" << 0 << "conv_first.weight";
}

void UpscalerProgramTest::refusesWeightsThatDoNotLoad()
{
    QFETCH(QString, source);
    QFETCH(int, keptBytes);
    QFETCH(QString, message);

    const QByteArray bytes = contentsOf(data + source);
    QFile file(path("models/RealESRGAN_x4plus.pth"));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(keptBytes > 0 ? bytes.left(keptBytes) : bytes);
    file.close();

    const Result r = run(expand({"-i", "IN", "-o", "OUT", "-n", "realesrgan-x4plus"}));
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(lines(r.err).size(), 1);
    QVERIFY2(lines(r.err).first().startsWith("error: the weights of realesrgan-x4plus in "),
             qPrintable(r.err));
    QVERIFY2(r.err.contains(message), qPrintable(r.err));
    QVERIFY(!QFileInfo::exists(path("out.png")));
}

void UpscalerProgramTest::findsWeightsInTheNamedFolder()
{
    installWeights(path("elsewhere"));
    QVERIFY(QDir(path("models")).removeRecursively());
    for (const QString& folder : {QString("elsewhere"), path("elsewhere")}) {
        const Result r = run(expand({"-i", "IN", "-o", "OUT", "-m", folder}));
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        QVERIFY2(r.err.contains("elsewhere"), qPrintable(r.err));
    }
    QVERIFY(!QFileInfo::exists(path("models")));
    // Nowhere to be found and nothing answering: the download's failure, in one line.
    const Result r = run(expand({"-i", "IN", "-o", "OUT"}));
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(lines(r.err).filter(QRegularExpression("^error: download of http://127.0.0.1:9/")).size(), 1);
}

void UpscalerProgramTest::errorsLeaveNothingBehind_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("outputPath");
    QTest::addColumn<QString>("message");

    const QString out = "out.png";
    QTest::newRow("unknown model") << QStringList{"-i", "IN", "-o", "OUT", "-s", "4", "-n", "realesrgan-x9",
                                                  "-f", "png"}
                                   << out << "unknown model";
    QTest::newRow("x4plus at scale 3")
        << QStringList{"-i", "IN", "-o", "OUT", "-s", "3", "-n", "realesrgan-x4plus", "-f", "png"} << out
        << "scale 3";
    QTest::newRow("x4plus-anime at scale 2")
        << QStringList{"-i", "IN", "-o", "OUT", "-s", "2", "-n", "realesrgan-x4plus-anime", "-f", "png"}
        << out << "scale 2";
    QTest::newRow("animevideov3 at scale 5")
        << QStringList{"-i", "IN", "-o", "OUT", "-s", "5", "-n", "realesr-animevideov3", "-f", "png"} << out
        << "scale 5";
    QTest::newRow("scale not a number")
        << QStringList{"-i", "IN", "-o", "OUT", "-s", "four"} << out << "scale";
    QTest::newRow("missing -i") << QStringList{"-o", "OUT", "-s", "4"} << out << "-i";
    QTest::newRow("missing -o") << QStringList{"-i", "IN", "-s", "4"} << out << "-o";
    QTest::newRow("input missing") << QStringList{"-i", "MISSING", "-o", "OUT"} << out << "does not exist";
    QTest::newRow("input is text") << QStringList{"-i", "TEXT", "-o", "OUT"} << out
                                   << "not a readable picture";
    QTest::newRow("input is a folder") << QStringList{"-i", "DIR", "-o", "OUT"} << out << "folder";
    QTest::newRow("output folder missing")
        << QStringList{"-i", "IN", "-o", "NODIR"} << "no-such-folder/out.png"
        << "folder does not exist";
    QTest::newRow("unknown format") << QStringList{"-i", "IN", "-o", "OUT", "-f", "bmp"} << out << "format";
    QTest::newRow("unknown option") << QStringList{"-i", "IN", "-o", "OUT", "-q", "1"} << out
                                    << "unknown option";
    QTest::newRow("option without value")
        << QStringList{"-i", "IN", "-o", "OUT", "-n"} << out << "needs a value";
    QTest::newRow("bad thread counts")
        << QStringList{"-i", "IN", "-o", "OUT", "-j", "2"} << out << "load:proc:save";
    QTest::newRow("negative tile size") << QStringList{"-i", "IN", "-o", "OUT", "-t", "-5"} << out << "tile";
}

void UpscalerProgramTest::errorsLeaveNothingBehind()
{
    QFETCH(QStringList, args);
    QFETCH(QString, outputPath);
    QFETCH(QString, message);

    const QStringList before =
        QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    const Result r = run(expand(args));

    QVERIFY2(r.exitCode > 0, qPrintable(r.err));
    const QStringList errLines = lines(r.err);
    QCOMPARE(errLines.size(), 1);
    QVERIFY2(errLines.first().startsWith("error: "), qPrintable(r.err));
    QVERIFY2(errLines.first().contains(message, Qt::CaseInsensitive), qPrintable(r.err));
    QVERIFY(!errLines.first().contains('%'));
    QVERIFY(!QFileInfo(path(outputPath)).exists());
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
}

void UpscalerProgramTest::writesScaledPictureInAskedFormat_data()
{
    QTest::addColumn<QString>("inName");
    QTest::addColumn<QString>("outName");
    QTest::addColumn<QString>("model");
    QTest::addColumn<int>("scale");
    QTest::addColumn<QString>("format");

    QTest::newRow("animevideov3 x2 png") << "in.png"
                                         << "out.png"
                                         << "realesr-animevideov3" << 2 << "png";
    QTest::newRow("animevideov3 x3 webp") << "in.png"
                                          << "out.webp"
                                          << "realesr-animevideov3" << 3 << "webp";
    QTest::newRow("animevideov3 x4 jpg") << "in.png"
                                         << "out.jpg"
                                         << "realesr-animevideov3" << 4 << "jpg";
    QTest::newRow("x4plus jpg despite .png name") << "in.png"
                                                  << "named.png"
                                                  << "realesrgan-x4plus" << 4 << "jpg";
    QTest::newRow("x4plus-anime png despite .jpg name") << "in.png"
                                                        << "named.jpg"
                                                        << "realesrgan-x4plus-anime" << 4 << "png";
    QTest::newRow("accented paths") << QString::fromUtf8("entrée été.png")
                                    << QString::fromUtf8("sortie ü ñ 写.png") << "realesr-animevideov3" << 2
                                    << "png";
}

void UpscalerProgramTest::writesScaledPictureInAskedFormat()
{
    QFETCH(QString, inName);
    QFETCH(QString, outName);
    QFETCH(QString, model);
    QFETCH(int, scale);
    QFETCH(QString, format);

    const cv::Mat source = TestPicture::pattern(inputSize, 3);
    QVERIFY(TestPicture::save(source, path(inName)));
    const Result r = run({"-i", path(inName), "-o", path(outName), "-s", QString::number(scale), "-n", model,
                          "-f", format, "-t", QString::number(tileForTests)});
    QVERIFY2(r.exitCode == 0, qPrintable(QStringLiteral("exit code %1: %2").arg(r.exitCode).arg(r.err)));

    QVERIFY2(hasMagic(TestPicture::head(path(outName), 12), format),
             qPrintable(TestPicture::head(path(outName), 12).toHex()));
    const cv::Mat result = TestPicture::load(path(outName));
    QCOMPARE(result.cols, inputSize.width * scale);
    QCOMPARE(result.rows, inputSize.height * scale);
    QCOMPARE(result.channels(), 3);

    // Progress: one line per tile, rising, ending at 100.00%; no other line has a '%'.
    static const QRegularExpression progressLine("^(\\d{1,3}\\.\\d\\d)%$");
    QList<double> values;
    for (const QString& line : lines(r.err + r.out)) {
        const auto m = progressLine.match(line.trimmed());
        if (m.hasMatch())
            values << m.captured(1).toDouble();
        else
            QVERIFY2(!line.contains('%'), qPrintable(line));
    }
    QCOMPARE(values.size(), 6);
    for (int i = 1; i < values.size(); ++i)
        QVERIFY(values[i] > values[i - 1]);
    QCOMPARE(values.last(), 100.0);
    QVERIFY(lines(r.err).last().trimmed() == "100.00%");
    // No temporary file left beside the output.
    QCOMPARE(QDir(m_dir->path()).entryList(QStringList{".*part*"}, QDir::Files | QDir::Hidden).size(), 0);
}

void UpscalerProgramTest::alphaFollowsOutputFormat_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<int>("channels");

    QTest::newRow("png keeps alpha") << "png" << 4;
    QTest::newRow("webp keeps alpha") << "webp" << 4;
    QTest::newRow("jpg drops alpha") << "jpg" << 3;
}

void UpscalerProgramTest::alphaFollowsOutputFormat()
{
    QFETCH(QString, format);
    QFETCH(int, channels);

    const cv::Mat source = TestPicture::pattern(inputSize, 4);
    QVERIFY(TestPicture::save(source, path("rgba.png")));
    const Result r = run({"-i", path("rgba.png"), "-o", path("result"), "-s", "2", "-n",
                          "realesr-animevideov3", "-f", format});
    QVERIFY2(r.exitCode == 0, qPrintable(QStringLiteral("exit code %1: %2").arg(r.exitCode).arg(r.err)));

    const cv::Mat result = TestPicture::load(path("result"));
    QCOMPARE(result.channels(), channels);
    QCOMPARE(result.size(), cv::Size(inputSize.width * 2, inputSize.height * 2));
}

void UpscalerProgramTest::readsOtherKindsOfInput_data()
{
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("depth");
    QTest::addColumn<QString>("extension");
    QTest::addColumn<QString>("format");
    QTest::addColumn<int>("resultType");

    QTest::newRow("grey png") << 1 << int(CV_8U) << ".png"
                              << "png" << int(CV_8UC1);
    QTest::newRow("16-bit png") << 3 << int(CV_16U) << ".png"
                                << "png" << int(CV_16UC3);
    QTest::newRow("16-bit png to jpg") << 3 << int(CV_16U) << ".png"
                                       << "jpg" << int(CV_8UC3);
    QTest::newRow("16-bit png with alpha") << 4 << int(CV_16U) << ".png"
                                           << "png" << int(CV_16UC4);
    QTest::newRow("jpg") << 3 << int(CV_8U) << ".jpg"
                         << "png" << int(CV_8UC3);
    QTest::newRow("webp") << 3 << int(CV_8U) << ".webp"
                          << "png" << int(CV_8UC3);
}

void UpscalerProgramTest::readsOtherKindsOfInput()
{
    QFETCH(int, channels);
    QFETCH(int, depth);
    QFETCH(QString, extension);
    QFETCH(QString, format);
    QFETCH(int, resultType);

    const QString in = path("input" + extension);
    QVERIFY(TestPicture::save(TestPicture::pattern(inputSize, channels, depth), in, qPrintable(extension)));
    const Result r =
        run({"-i", in, "-o", path("out"), "-s", "2", "-n", "realesr-animevideov3", "-f", format});
    QVERIFY2(r.exitCode == 0, qPrintable(QStringLiteral("exit code %1: %2").arg(r.exitCode).arg(r.err)));

    // The samples' values are checked against the reference results; here the kinds of result.
    const cv::Mat result = TestPicture::load(path("out"));
    QCOMPARE(result.type(), resultType);
    QCOMPARE(result.size(), cv::Size(inputSize.width * 2, inputSize.height * 2));
}

void UpscalerProgramTest::acceptsTheOriginalsOtherOptions_data()
{
    QTest::addColumn<QStringList>("extra");

    QTest::newRow("-t 0") << QStringList{"-t", "0"};
    QTest::newRow("-t 32") << QStringList{"-t", "32"};
    QTest::newRow("-g 0") << QStringList{"-g", "0"};
    QTest::newRow("-g auto") << QStringList{"-g", "auto"};
    QTest::newRow("-j 1:2:2") << QStringList{"-j", "1:2:2"};
    QTest::newRow("-x") << QStringList{"-x"};
    QTest::newRow("-m folder") << QStringList{"-m", "MODELS"};
    QTest::newRow("-v") << QStringList{"-v"};
    QTest::newRow("all, before the usual pairs")
        << QStringList{"-t", "64", "-g", "0", "-j", "2:4,4:2", "-x", "-m", "MODELS", "-v"};
}

void UpscalerProgramTest::acceptsTheOriginalsOtherOptions()
{
    QFETCH(QStringList, extra);

    const QStringList args = expand(
        extra + QStringList{"-i", "IN", "-o", "OUT", "-s", "2", "-n", "realesr-animevideov3", "-f", "png"});
    const Result r = run(args);
    QVERIFY2(r.exitCode == 0, qPrintable(QStringLiteral("exit code %1: %2").arg(r.exitCode).arg(r.err)));
    QVERIFY(!r.err.contains("error"));
    // -v adds the time taken after the last progress line.
    QCOMPARE(lines(r.err).filter("%").last(), QString("100.00%"));
    const cv::Mat result = TestPicture::load(path("out.png"));
    QCOMPARE(result.size(), cv::Size(inputSize.width * 2, inputSize.height * 2));
}

void UpscalerProgramTest::helpPrintsUsage()
{
    const Result r = run({"-h"});
    QCOMPARE(r.exitCode, 0);
    QVERIFY(r.err.contains("Usage"));
    for (const char* option : {"-i", "-o", "-s", "-t", "-m", "-n", "-g", "-j", "-x", "-f", "-v"})
        QVERIFY2(r.err.contains(QString(option) + " "), option);
    QVERIFY(!r.err.contains('%'));
}

void UpscalerProgramTest::refusesBeforeAnyWork_data()
{
    QTest::addColumn<QString>("fixture"); // what IN is
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");

    const QStringList png2{"-i", "IN", "-o", "OUT", "-s", "2", "-n", "realesr-animevideov3", "-f", "png"};
    QTest::newRow("png bomb, 32000x32000 in 125 KB") << "bomb" << png2 << "too large: 32000x32000 at scale 2";
    QTest::newRow("bmp of 1 KB claiming 16000x16000")
        << "bmp bomb"
        << QStringList{"-i", "IN", "-o", "OUT", "-s", "4", "-n", "realesrgan-x4plus", "-f", "jpg"}
        << "too large: 16000x16000 at scale 4";
    QTest::newRow("webp result over 16383 a side")
        << "4100 wide"
        << QStringList{"-i", "IN", "-o", "OUT", "-s", "4", "-n", "realesrgan-x4plus", "-f", "webp"}
        << "at most 16383 pixels a side, and 16400x40";
    QTest::newRow("jpg result over 65500 a side")
        << "16400 wide"
        << QStringList{"-i", "IN", "-o", "OUT", "-s", "4", "-n", "realesrgan-x4plus", "-f", "jpg"}
        << "at most 65500 pixels a side";
    QTest::newRow("input of 2 GiB") << "2 GiB" << png2 << "too large to decode (2147483648 bytes";
    QTest::newRow("input of 4 GiB and 607 bytes")
        << "4 GiB + 607" << png2 << "too large to decode (4294967903 bytes";
#ifndef Q_OS_WIN
    QTest::newRow("output folder that takes no file")
        << "unwritable" << QStringList{"-i", "IN", "-o", "CLOSED", "-s", "2", "-n", "realesr-animevideov3"}
        << "cannot write in the output folder";
#endif
}

void UpscalerProgramTest::refusesBeforeAnyWork()
{
    QFETCH(QString, fixture);
    QFETCH(QStringList, args);
    QFETCH(QString, message);

    QString in = path("in.png");
    QString closed; // a folder nobody may write in
    if (fixture == "bomb" || fixture == "bmp bomb") {
        in = path(fixture == "bomb" ? "bomb.png" : "bomb.bmp");
        QFile file(in);
        QVERIFY(file.open(QIODevice::WriteOnly));
        if (fixture == "bomb") {
            file.write(TestPicture::bombPng(32000, 32000));
        } else {
            // A 16000x16000 24-bit header; the pixels it promises are not there.
            std::vector<uchar> small;
            QVERIFY(cv::imencode(".bmp", TestPicture::pattern(cv::Size(8, 8), 3), small));
            QByteArray bmp(reinterpret_cast<const char*>(small.data()), 54);
            qToLittleEndian<qint32>(16000, bmp.data() + 18);
            qToLittleEndian<qint32>(16000, bmp.data() + 22);
            file.write(bmp + QByteArray(970, '\0'));
        }
    } else if (fixture.endsWith(" wide")) {
        const int width = fixture.split(' ').first().toInt();
        QVERIFY(TestPicture::save(TestPicture::pattern(cv::Size(width, 10), 3), in));
    } else if (fixture.contains("GiB")) {
        // A real picture at the start, then a hole up to the size: sparse, so it costs no disk.
        in = path("huge.png");
        QVERIFY(TestPicture::save(TestPicture::pattern(inputSize, 3), in));
        QFile file(in);
        QVERIFY(file.resize(fixture == "2 GiB" ? (qint64(1) << 31) : (qint64(4) << 30) + 607));
    } else if (fixture == "unwritable") {
#ifndef Q_OS_WIN
        // Permissions don't hold back root; a folder of /sys does.
        closed = "/sys";
        if (geteuid() != 0) {
            closed = path("closed");
            QVERIFY(QDir().mkpath(closed));
            QVERIFY(QFile::setPermissions(closed, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        }
#endif
    }
    QStringList expanded;
    for (const QString& a : args)
        expanded << (a == "IN" ? in : a == "OUT" ? path("out.png") : a == "CLOSED" ? closed + "/out.png" : a);

    const QStringList before = entries_of(m_dir->path());
    const Result r = run(expanded);
    QCOMPARE(r.exitCode, 1);
    // One line, and none of the work's: no model line, no progress.
    QCOMPARE(lines(r.err).size(), 1);
    QVERIFY2(lines(r.err).first().startsWith("error: "), qPrintable(r.err));
    QVERIFY2(r.err.contains(message), qPrintable(r.err));
    QCOMPARE(entries_of(m_dir->path()), before);
    if (!closed.isEmpty())
        QVERIFY(!QFileInfo::exists(closed + "/out.png"));
}

void UpscalerProgramTest::webpAtItsLargestSideWorks()
{
    // 5461 x 3 = 16383, webp's largest side.
    QVERIFY(TestPicture::save(TestPicture::pattern(cv::Size(5461, 4), 3), path("strip.png")));
    const Result r = run({"-i", path("strip.png"), "-o", path("strip.webp"), "-s", "3", "-n",
                          "realesr-animevideov3", "-f", "webp"});
    QVERIFY2(r.exitCode == 0, qPrintable(QStringLiteral("exit code %1: %2").arg(r.exitCode).arg(r.err)));
    const cv::Mat result = TestPicture::load(path("strip.webp"));
    QCOMPARE(result.cols, 16383);
    QCOMPARE(result.rows, 12);
}

void UpscalerProgramTest::killedMidwayLeavesNothing()
{
    // Many small tiles: seconds of work, and the result's file is open from the start.
    QVERIFY(TestPicture::save(TestPicture::pattern(cv::Size(1600, 1200), 3), path("big.png")));
    const QStringList before = entries_of(m_dir->path());
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setWorkingDirectory(m_dir->path());
    process.start(QStringLiteral(UPSCALER_PROGRAM),
                  {"-i", path("big.png"), "-o", path("big_x4.png"), "-s", "4", "-n", "realesrgan-x4plus",
                   "-f", "png", "-t", "16"});
    QVERIFY(process.waitForStarted(10000));
    QByteArray seen;
    while (!seen.contains('%') && process.waitForReadyRead(20000))
        seen += process.readAll();
    QVERIFY2(seen.contains('%'), seen.constData());
    process.kill(); // SIGKILL on Unix, TerminateProcess on Windows: nothing runs after it
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitStatus(), QProcess::CrashExit);

    const QStringList after = entries_of(m_dir->path());
#ifdef Q_OS_LINUX
    // The result is made in a nameless file.
    QCOMPARE(after, before);
#else
    // A hidden temporary may stay, for the application to remove; never a file at the result's name.
    QVERIFY(!after.contains("big_x4.png"));
    for (const QString& name : after)
        QVERIFY2(before.contains(name) || name.startsWith(".big_x4.png.part"), qPrintable(name));
#endif
}

QTEST_GUILESS_MAIN(UpscalerProgramTest)
#include "UpscalerProgramTest.moc"
