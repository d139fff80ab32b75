// quorvel-faces as a process: every failure is one line on standard error and leaves nothing behind.
#include <QtTest>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <opencv2/imgcodecs.hpp>

namespace {

const QString program = QStringLiteral(QUORVEL_FACES_PROGRAM);
const QString networks = QStringLiteral(QUORVEL_TEST_DATA_DIR "/engine");
const QString samples = QStringLiteral(QUORVEL_TEST_DATA_DIR "/photos");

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
    QVERIFY(QFile::copy(samples + "/messi5.jpg", dir_.filePath("photo.jpg")));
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
    const QString weights = networks + "/clean-narrow.pth";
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
    QTest::newRow("weights missing") << QStringList{"-i", photo, "-o", out, "-m", dir_.filePath("absent.pth")}
                                     << "absent.pth";
    QTest::newRow("weights not a checkpoint")
        << QStringList{"-i", photo, "-o", out, "-m", dir_.filePath("notes.txt")} << "notes.txt";
    QTest::newRow("weights of the other network")
        << QStringList{"-i", photo, "-o", out, "-m", weights, "-a", "RestoreFormer"} << "";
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
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("fotografías")));
    const QString input = dir.filePath(QStringLiteral("fotografías/señor.jpg"));
    const QString output = dir.filePath(QStringLiteral("fotografías/restaurada é.png"));
    QVERIFY(QFile::copy(samples + "/messi5.jpg", input));

    const Run result =
        run({"-i", input, "-o", output, "-m", networks + "/clean-narrow.pth", "-s", "3", "--no-noise"});
    QCOMPARE(result.exit_code, 0);
    QVERIFY(result.out.isEmpty());
    QVERIFY2(result.err.isEmpty(), result.err.constData());
    QCOMPARE(QDir(dir.filePath(QStringLiteral("fotografías"))).entryList(QDir::Files | QDir::Hidden).size(),
             2);

    QFile file(output);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    const cv::Mat written =
        cv::imdecode(std::vector<uchar>(bytes.begin(), bytes.end()), cv::IMREAD_UNCHANGED);
    const cv::Mat photo = cv::imread((samples + "/messi5.jpg").toStdString());
    QCOMPARE(written.cols, photo.cols * 3);
    QCOMPARE(written.rows, photo.rows * 3);
    QCOMPARE(written.type(), CV_8UC3);
}

void FacesProgramTest::aligned_writes_the_restored_crop()
{
    QTemporaryDir dir;
    const QString output = dir.filePath("face.png");
    const Run result =
        run({"-i", networks + "/face-512.png", "-o", output, "-m",
             networks + "/restoreformer-narrow.pth", "-a", "RestoreFormer", "--aligned"});
    QCOMPARE(result.exit_code, 0);
    QVERIFY2(result.err.isEmpty(), result.err.constData());
    const cv::Mat written = cv::imread(output.toStdString(), cv::IMREAD_UNCHANGED);
    const cv::Mat expected =
        cv::imread((networks + "/restoreformer-narrow.expected.png").toStdString());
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
    // One line, ended as the platform ends text lines (standard output is in text mode on Windows).
#ifdef Q_OS_WIN
    const QByteArray line_end("\r\n");
#else
    const QByteArray line_end("\n");
#endif
    QCOMPARE(result.out, QByteArray("quorvel-faces " QUORVEL_VERSION) + line_end);
    QVERIFY(result.err.isEmpty());
}

QTEST_GUILESS_MAIN(FacesProgramTest)
#include "FacesProgramTest.moc"
