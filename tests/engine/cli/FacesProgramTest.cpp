// quorvel-faces as a process: every failure is one line on standard error and leaves nothing behind.
#include <QtTest>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

const QString program = QStringLiteral(QUORVEL_FACES_PROGRAM);
const QString data = QStringLiteral(QUORVEL_TEST_DATA_DIR "/engine/");
// A photograph on which the narrow detector finds 19 faces, and the narrow networks of the pipeline.
const QString photo_file = data + "detector/photo.png";
const QString clean_weights = data + "clean-tiny.pth";
const QString detector_weights = data + "detector/det-tiny.pth";
const QString parser_weights = data + "parse-tiny.pth";

struct Run
{
    int exit_code = -1;
    QByteArray out, err;
};

Run run(const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    Run result;
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
        return result;
    result.exit_code = process.exitCode();
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

} // namespace

class FacesProgramTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void failure_is_one_line_and_leaves_nothing_data();
    void failure_is_one_line_and_leaves_nothing();
    void restores_a_photograph_into_an_accented_path();
    void detections_lists_the_faces_and_writes_nothing();
    void aligned_writes_the_restored_crop();
    void help_prints_the_usage();
    void version_prints_the_version();

private:
    QTemporaryDir dir_;
};

void FacesProgramTest::initTestCase()
{
    QVERIFY(QFile::exists(program));
    QVERIFY(dir_.isValid());
    // Inputs of every kind the table needs, in the test's own folder.
    QVERIFY(QFile::copy(photo_file, dir_.filePath("photo.jpg")));
    QFile text(dir_.filePath("notes.txt"));
    QVERIFY(text.open(QIODevice::WriteOnly));
    text.write("not a picture, not weights\n");
    text.close();
    // Sparse, so it costs no disk: one byte over the 2 GiB limit.
    QFile huge(dir_.filePath("huge.png"));
    QVERIFY(huge.open(QIODevice::WriteOnly));
    QVERIFY(huge.resize((qint64(2) << 30) + 1));
    huge.close();
}

void FacesProgramTest::failure_is_one_line_and_leaves_nothing_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("mentions");
    const QString photo = dir_.filePath("photo.jpg");
    const QString out = dir_.filePath("out.png");
    const QString weights = clean_weights;
    const QString d = detector_weights, p = parser_weights;
    QTest::newRow("no options") << QStringList{} << "-i";
    QTest::newRow("missing output") << QStringList{"-i", photo, "-m", weights} << "-o";
    QTest::newRow("missing weights option") << QStringList{"-i", photo, "-o", out} << "-m";
    QTest::newRow("option without value") << QStringList{"-i", photo, "-o", out, "-m"} << "-m";
    QTest::newRow("unknown option") << QStringList{"-i", photo, "-o", out, "-m", weights, "--fast"}
                                    << "--fast";
    QTest::newRow("scale 5") << QStringList{"-i", photo, "-o", out, "-m", weights, "-s", "5"} << "5";
    QTest::newRow("scale 2.5") << QStringList{"-i", photo, "-o", out, "-m", weights, "-s", "2.5"} << "2.5";
    QTest::newRow("unknown architecture")
        << QStringList{"-i", photo, "-o", out, "-m", weights, "-a", "GFPGAN"} << "GFPGAN";
    QTest::newRow("input given twice")
        << QStringList{"-i", photo, "-i", photo, "-o", out, "-m", weights} << "-i";
    QTest::newRow("input missing") << QStringList{"-i", dir_.filePath("absent.jpg"), "-o", out, "-m", weights}
                                   << "absent.jpg";
    QTest::newRow("input a folder") << QStringList{"-i", dir_.path(), "-o", out, "-m", weights}
                                    << dir_.path();
    QTest::newRow("input not a picture")
        << QStringList{"-i", dir_.filePath("notes.txt"), "-o", out, "-m", weights} << "notes.txt";
    QTest::newRow("input over 2 GiB")
        << QStringList{"-i", dir_.filePath("huge.png"), "-o", out, "-m", weights} << "2 GiB";
    QTest::newRow("weights missing")
        << QStringList{"-i", photo, "-o", out, "-m", dir_.filePath("absent.pth"), "-d", d, "-p", p} << "absent.pth";
    QTest::newRow("helpers missing beside the weights")
        << QStringList{"-i", photo, "-o", out, "-m", weights} << "detection_Resnet50_Final.pth";
    QTest::newRow("detector missing")
        << QStringList{"-i", photo, "-o", out, "-m", weights, "-d", dir_.filePath("absent.pth"), "-p", p}
        << "absent.pth";
    QTest::newRow("parser of another network")
        << QStringList{"-i", photo, "-o", out, "-m", weights, "-d", d, "-p", weights} << "clean-tiny.pth";
    QTest::newRow("detections and aligned") << QStringList{"-i", photo, "--detections", "--aligned"} << "--aligned";
    QTest::newRow("detections without a detector")
        << QStringList{"-i", photo, "--detections", "-d", dir_.filePath("notes.txt")} << "notes.txt";
    QTest::newRow("weights not a checkpoint")
        << QStringList{"-i", photo, "-o", out, "-m", dir_.filePath("notes.txt"), "-d", d, "-p", p} << "notes.txt";
    QTest::newRow("weights of the other network")
        << QStringList{"-i", photo, "-o", out, "-m", weights, "-a", "RestoreFormer", "-d", d, "-p", p} << "";
    QTest::newRow("output folder missing")
        << QStringList{"-i", photo, "-o", dir_.filePath("no/such/folder/out.png"), "-m", weights}
        << "out.png";
    QTest::newRow("output of unknown format")
        << QStringList{"-i", photo, "-o", dir_.filePath("out.xyz"), "-m", weights} << "out.xyz";
    QTest::newRow("output without extension")
        << QStringList{"-i", photo, "-o", dir_.filePath("out"), "-m", weights} << "out";
}

void FacesProgramTest::failure_is_one_line_and_leaves_nothing()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, mentions);
    const QStringList before =
        QDir(dir_.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

    const Run result = run(arguments);
    QVERIFY2(result.exit_code > 0, qPrintable(QString::number(result.exit_code)));
    QVERIFY(result.out.isEmpty());
    QVERIFY2(result.err.endsWith('\n') && result.err.count('\n') == 1, result.err.constData());
    QVERIFY2(result.err.startsWith("quorvel-faces: ") && QString::fromUtf8(result.err).contains(mentions),
             result.err.constData());
    // Neither the output nor a temporary file beside it.
    QCOMPARE(QDir(dir_.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
}

void FacesProgramTest::restores_a_photograph_into_an_accented_path()
{
    // The helpers under their own names beside the weights, where the program looks by default.
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("fotografías")));
    const QString folder = dir.filePath(QStringLiteral("fotografías"));
    const QString input = folder + QStringLiteral("/señor.jpg");
    const QString output = folder + QStringLiteral("/restaurada é.png");
    // The part of the photograph with three of its faces: enough to paste, quick under emulation too.
    const cv::Mat part = cv::imread(photo_file.toStdString())(cv::Rect(90, 20, 120, 60));
    std::vector<uchar> encoded;
    QVERIFY(cv::imencode(".jpg", part, encoded));
    {
        QFile file(input);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(reinterpret_cast<const char*>(encoded.data()), qint64(encoded.size()));
    }
    QVERIFY(QFile::copy(clean_weights, folder + QStringLiteral("/modelo ñ.pth")));
    QVERIFY(QFile::copy(detector_weights, folder + QStringLiteral("/detection_Resnet50_Final.pth")));
    QVERIFY(QFile::copy(parser_weights, folder + QStringLiteral("/parsing_parsenet.pth")));

    const Run result = run({"-i", input, "-o", output, "-m", folder + QStringLiteral("/modelo ñ.pth"), "-s", "3",
                            "--no-noise"});
    QCOMPARE(result.exit_code, 0);
    QVERIFY(result.out.isEmpty());
    QVERIFY2(result.err.isEmpty(), result.err.constData());
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 5);

    QFile file(output);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    const cv::Mat written =
        cv::imdecode(std::vector<uchar>(bytes.begin(), bytes.end()), cv::IMREAD_UNCHANGED);
    const cv::Mat photo = cv::imdecode(encoded, cv::IMREAD_COLOR);
    QCOMPARE(written.cols, photo.cols * 3);
    QCOMPARE(written.rows, photo.rows * 3);
    QCOMPARE(written.type(), CV_8UC3);
    // Faces were pasted: the result is not the plain enlargement.
    cv::Mat plain;
    cv::resize(photo, plain, written.size(), 0, 0, cv::INTER_LANCZOS4);
    QVERIFY(cv::norm(written, plain, cv::NORM_INF) > 50.0);
}

void FacesProgramTest::detections_lists_the_faces_and_writes_nothing()
{
    QTemporaryDir dir;
    const QStringList before = QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    const Run result = run({"-i", photo_file, "--detections", "-d", detector_weights});
    QCOMPARE(result.exit_code, 0);
    QVERIFY2(result.err.isEmpty(), result.err.constData());
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);

    // PyTorch's faces for this detector and picture, one line each, highest score first.
    QFile file(data + "detector/det-tiny.detections.txt");
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> expected = file.readAll().trimmed().split('\n');
    // Lines end in the platform's own way.
    const QList<QByteArray> lines = result.out.trimmed().split('\n');
    QCOMPARE(lines.size(), expected.size());
    QVERIFY(result.out.endsWith('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        const QList<QByteArray> ours = lines[i].trimmed().split(' '), theirs = expected[i].simplified().split(' ');
        QCOMPARE(ours.size(), 15);
        QCOMPARE(theirs.size(), 15);
        // Six decimals, in pixels; within float rounding of PyTorch's values, which grows with the box
        // (its size comes out of an exponential).
        const double box_size = std::max(theirs[2].toDouble() - theirs[0].toDouble(), 1.0);
        const double pixels = std::max(2e-2, 1e-4 * box_size);
        for (int v = 0; v < 15; ++v) {
            QCOMPARE(ours[v].size() - ours[v].indexOf('.') - 1, 6);
            QVERIFY2(std::abs(ours[v].toDouble() - theirs[v].toDouble()) < (v == 4 ? 1e-4 : pixels),
                     lines[i].constData());
        }
    }
}

void FacesProgramTest::aligned_writes_the_restored_crop()
{
    QTemporaryDir dir;
    const QString output = dir.filePath("face.png");
    const Run result =
        run({"-i", data + "face-512.png", "-o", output, "-m", data + "restoreformer-tiny.pth", "-a", "RestoreFormer",
             "--aligned"});
    QCOMPARE(result.exit_code, 0);
    QVERIFY2(result.err.isEmpty(), result.err.constData());
    const cv::Mat written = cv::imread(output.toStdString(), cv::IMREAD_UNCHANGED);
    const cv::Mat expected = cv::imread((data + "restoreformer-tiny.expected.png").toStdString());
    QCOMPARE(written.size(), cv::Size(512, 512));
    QVERIFY(cv::norm(written, expected, cv::NORM_INF) <= 1.0);
}

void FacesProgramTest::help_prints_the_usage()
{
    const Run result = run({"--help"});
    QCOMPARE(result.exit_code, 0);
    QVERIFY(result.out.startsWith("usage: quorvel-faces -i IN -o OUT -m WEIGHTS"));
    QVERIFY(result.err.isEmpty());
}

void FacesProgramTest::version_prints_the_version()
{
    const Run result = run({"--version"});
    QCOMPARE(result.exit_code, 0);
    // One line; Windows ends it with CR LF.
    QCOMPARE(QByteArray(result.out).replace("\r\n", "\n"), QByteArray("quorvel-faces " QUORVEL_VERSION "\n"));
    QVERIFY(result.err.isEmpty());
}

QTEST_GUILESS_MAIN(FacesProgramTest)
#include "FacesProgramTest.moc"
