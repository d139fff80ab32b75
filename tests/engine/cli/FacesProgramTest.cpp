// quorvel-faces as a process: every failure is one line on standard error and leaves nothing behind.
#include <QtTest>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <csignal>

#if defined(__unix__)
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

// Address-space caps can be tried on Linux, except under the address sanitizer (GCC's or clang's), which
// reserves far more address space than any cap.
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
#define QUORVEL_ADDRESS_CAPS_TESTABLE 1
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#undef QUORVEL_ADDRESS_CAPS_TESTABLE
#define QUORVEL_ADDRESS_CAPS_TESTABLE 0
#endif
#endif
#else
#define QUORVEL_ADDRESS_CAPS_TESTABLE 0
#endif

namespace {

const QString program = QStringLiteral(QUORVEL_FACES_PROGRAM);
const QString data = QStringLiteral(QUORVEL_TEST_DATA_DIR "/engine/");
// A photograph on which the narrow detector finds 19 faces, and the narrow networks of the pipeline.
const QString photo_file = data + "detector/photo.png";
const QString clean_weights = data + "clean-tiny.pth";
const QString detector_weights = data + "detector/det-tiny.pth";
const QString parser_weights = data + "parse-tiny.pth";

// A small JPEG whose frame header announces width x height: the pixels are those of a 16 x 16 picture.
QByteArray jpeg_announcing(int width, int height)
{
    std::vector<uchar> bytes;
    cv::imencode(".jpg", cv::Mat(16, 16, CV_8UC3, cv::Scalar(90, 120, 150)), bytes);
    QByteArray jpeg(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
    const qsizetype frame = jpeg.indexOf("\xff\xc0");
    // Marker, length (2), precision (1), then height and width, big-endian.
    jpeg[frame + 5] = char(height >> 8);
    jpeg[frame + 6] = char(height & 0xff);
    jpeg[frame + 7] = char(width >> 8);
    jpeg[frame + 8] = char(width & 0xff);
    return jpeg;
}

void write_file(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

QStringList folder_entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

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
    void leftovers_of_killed_runs_are_removed();
    void a_killed_run_leaves_nothing();
    void a_second_signal_ends_the_run_at_once();
    void ends_under_a_memory_cap_data();
    void ends_under_a_memory_cap();
    void weights_beyond_the_memory_cap_are_named();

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
    write_file(dir_.filePath("announces-30000.jpg"), jpeg_announcing(30000, 30000));
#if defined(__unix__)
    QVERIFY(::mkfifo(QFile::encodeName(dir_.filePath("weights.fifo")).constData(), 0600) == 0);
#endif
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
    // Refused from the header, before 2.7 GB are decoded.
    const QString announcing = dir_.filePath("announces-30000.jpg");
    QTest::newRow("header announces 30000 x 30000")
        << QStringList{"-i", announcing, "-o", out, "-m", weights, "-d", d, "-p", p} << "60000 x 60000";
    QTest::newRow("header announces 30000 x 30000, aligned")
        << QStringList{"-i", announcing, "-o", out, "-m", weights, "--aligned"} << "30000 x 30000";
#if defined(__unix__)
    // Opening a pipe would wait for a writer for good.
    QTest::newRow("weights a pipe")
        << QStringList{"-i", photo, "-o", out, "-m", dir_.filePath("weights.fifo"), "-d", d, "-p", p}
        << "not a regular file";
#endif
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
    // One line, ended as the platform ends text lines (standard output is in text mode on Windows).
#ifdef Q_OS_WIN
    const QByteArray line_end("\r\n");
#else
    const QByteArray line_end("\n");
#endif
    QCOMPARE(result.out, QByteArray("quorvel-faces " QUORVEL_VERSION) + line_end);
    QVERIFY(result.err.isEmpty());
}

void FacesProgramTest::leftovers_of_killed_runs_are_removed()
{
    // Hidden files killed runs for this output left (the nameless file's fallback names and the earlier
    // ".NAME.<n>.part"), one still held by a running program, and others' files that must stay.
    QTemporaryDir dir;
    const QStringList leftovers{".face.png.123456789.part", ".face.png.part-1234-0"};
    QStringList kept{".face.png.part-held", ".other.png.42.part", ".face.png.x1.part", "face.png.7.part"};
    for (const QString& name : leftovers + kept)
        write_file(dir.filePath(name), "partial");
#if defined(__unix__)
    const int held = ::open(QFile::encodeName(dir.filePath(".face.png.part-held")).constData(), O_RDONLY);
    QVERIFY(held >= 0 && ::flock(held, LOCK_EX) == 0);
#else
    kept.removeOne(".face.png.part-held");
    QVERIFY(QFile::remove(dir.filePath(".face.png.part-held")));
#endif

    const Run result = run({"-i", data + "face-512.png", "-o", dir.filePath("face.png"), "-m",
                            data + "restoreformer-tiny.pth", "-a", "RestoreFormer", "--aligned"});
    QCOMPARE(result.exit_code, 0);
    QStringList expected = kept + QStringList{"face.png"};
    expected.sort();
    QCOMPARE(folder_entries(dir.path()), expected);
#if defined(__unix__)
    ::close(held);
#endif
}

void FacesProgramTest::a_killed_run_leaves_nothing()
{
#if !defined(__linux__)
    QSKIP("only Linux makes a file that gets its name when complete");
#else
    QTemporaryDir dir;
    QProcess process;
    process.start(program, {"-i", photo_file, "-o", dir.filePath("out.png"), "-m",
                            data + "clean-tiny.pth", "-d", detector_weights, "-p", parser_weights, "-s", "4"});
    QVERIFY(process.waitForStarted());
    // Well into the run: the result file was made at its start.
    QTest::qWait(400);
    process.kill();
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitStatus(), QProcess::CrashExit);
    QCOMPARE(folder_entries(dir.path()), QStringList());
#endif
}

void FacesProgramTest::a_second_signal_ends_the_run_at_once()
{
#if !defined(__unix__)
    QSKIP("signals are POSIX");
#else
    // A large picture without faces: after its network's blocks (where a stop is taken) the detector sorts
    // out candidates for seconds without a point to stop at. A first SIGTERM there only asks for a stop;
    // the second ends the program by the signal itself. A first signal that came while the blocks still
    // ran stops the program at the next block: then the run is tried again, signalled later.
    QTemporaryDir dir;
    cv::Mat noise(3000, 4000, CV_8UC3);
    cv::randu(noise, 0, 255);
    QVERIFY(cv::imwrite(dir.filePath("noise.jpg").toStdString(), noise));
    bool signalled_twice = false;
    for (const int delay_ms : {2000, 5000, 12000}) {
        QProcess process;
        process.start(program, {"-i", dir.filePath("noise.jpg"), "-o", dir.filePath("out.png"), "-m",
                                data + "clean-tiny.pth", "-d", detector_weights, "-p", parser_weights});
        QVERIFY(process.waitForStarted());
        // Taken once: processId() is 0 once the program has ended, and kill(0) would hit this test's whole
        // process group (the test runner with it).
        const pid_t pid = pid_t(process.processId());
        QVERIFY(pid > 0);
        QTest::qWait(delay_ms);
        ::kill(pid, SIGTERM);
        if (process.waitForFinished(300)) {
            QCOMPARE(process.exitStatus(), QProcess::NormalExit); // stopped at a block
            continue;
        }
        ::kill(pid, SIGTERM);
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);
        signalled_twice = true;
        break;
    }
    QVERIFY2(signalled_twice, "every run stopped at the first signal");
    QCOMPARE(folder_entries(dir.path()), QStringList{"noise.jpg"});
#endif
}

void FacesProgramTest::ends_under_a_memory_cap_data()
{
    // Address-space caps from too small to start to enough for the job: each run ends, with the result or
    // with one line, never waiting for memory for good.
    QTest::addColumn<int>("megabytes");
    for (const int megabytes : {300, 500, 700, 900, 1500})
        QTest::addRow("%d MB", megabytes) << megabytes;
}

void FacesProgramTest::ends_under_a_memory_cap()
{
#if !QUORVEL_ADDRESS_CAPS_TESTABLE
    QSKIP("address-space caps are Linux's, and the sanitizer reserves far more address space");
#else
    QFETCH(int, megabytes);
    QTemporaryDir dir;
    QProcess process;
    process.setChildProcessModifier([megabytes] {
        const rlimit cap{rlim_t(megabytes) << 20, rlim_t(megabytes) << 20};
        ::setrlimit(RLIMIT_AS, &cap);
    });
    process.start(program, {"-i", photo_file, "-o", dir.filePath("out.png"), "-m",
                            data + "restoreformer-tiny.pth", "-a", "RestoreFormer", "-d", detector_weights, "-p", parser_weights, "-s", "4"});
    QVERIFY(process.waitForFinished(120000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    const QByteArray err = process.readAllStandardError();
    if (process.exitCode() == 0) {
        QVERIFY2(err.isEmpty(), err.constData());
        QCOMPARE(folder_entries(dir.path()), QStringList{"out.png"});
    } else {
        QCOMPARE(process.exitCode(), 1);
        QVERIFY2(err.startsWith("quorvel-faces: ") && err.count('\n') == 1, err.constData());
        QCOMPARE(folder_entries(dir.path()), QStringList());
    }
#endif
}

void FacesProgramTest::weights_beyond_the_memory_cap_are_named()
{
#if !QUORVEL_ADDRESS_CAPS_TESTABLE
    QSKIP("address-space caps are Linux's, and the sanitizer reserves far more address space");
#else
    // A legacy checkpoint with one parameter of 200 M floats, the storage's 800 MB a hole in the file (no
    // disk), read under a 700 MB cap: the loader can't hold it and says so, naming the file.
    const auto le32 = [](quint32 v) {
        QByteArray b(4, '\0');
        qToLittleEndian(v, b.data());
        return b;
    };
    const auto text = [&](const QByteArray& t) { return 'X' + le32(quint32(t.size())) + t; };
    const auto integer = [&](qint32 v) { return 'J' + le32(quint32(v)); };
    const auto pickle = [](const QByteArray& body) { return QByteArray("\x80\x02") + body + '.'; };
    const qint32 count = 200 << 20;
    const QByteArray tensor = "ctorch._utils\n_rebuild_tensor_v2\n((" + text("storage") +
                              "ctorch\nFloatStorage\n" + text("0") + text("cpu") + integer(count) + "tQ" +
                              integer(0) + "(" + integer(count) + "t(" + integer(1) + "t\x89}tR";
    QByteArray file = pickle("\x8a\x0a\x6c\xfc\x9c\x46\xf9\x20\x6a\xa8\x50\x19") + pickle("M\xe9\x03") +
                      pickle("}" + text("little_endian") + "\x88s") +
                      pickle("}" + text("params") + "}" + text("w") + tensor + "ss") +
                      pickle("](" + text("0") + "e");
    QByteArray stored(8, '\0');
    qToLittleEndian(quint64(count), stored.data());
    file += stored;
    QTemporaryDir dir;
    const QString weights = dir.filePath("large weights.pth");
    write_file(weights, file);
    QFile sparse(weights);
    QVERIFY(sparse.resize(file.size() + qint64(count) * 4));

    QProcess process;
    process.setChildProcessModifier([] {
        const rlimit cap{rlim_t(700) << 20, rlim_t(700) << 20};
        ::setrlimit(RLIMIT_AS, &cap);
    });
    process.start(program,
                  {"-i", data + "face-512.png", "-o", dir.filePath("out.png"), "-m", weights, "--aligned"});
    QVERIFY(process.waitForFinished(120000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 1);
    const QByteArray err = process.readAllStandardError();
    QVERIFY2(err.contains("large weights.pth") && err.contains("not enough memory") && err.count('\n') == 1,
             err.constData());
#endif
}

QTEST_GUILESS_MAIN(FacesProgramTest)
#include "FacesProgramTest.moc"
