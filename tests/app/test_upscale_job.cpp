// The upscale job against the fake upscaler (a script of output, pauses and exit codes) and the stand-in, the
// pieces it reads the upscaler's output with, and staging PNG inputs as JPEG.
#include "FakeUpscaler.h"
#include "FileChecks.h"
#include "FolderLinks.h"
#include "Processes.h"
#include "StdoutCapture.h"
#include "WorkingDirFixture.h"
#include "pipeline/EnhanceThread_Upscale.h"
#include "pipeline/LineSplitter.h"
#include "pipeline/ProgressCoalescer.h"
#include "pipeline/ProgressLine.h"
#include "pipeline/UpscaleRequest.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QtTest>

#include <opencv2/imgcodecs.hpp>

#include <memory>

class TestUpscaleJob : public QObject
{
    Q_OBJECT

private slots:
    void init() { workdir = std::make_unique<WorkingDirFixture>(); }
    void cleanup();

    void lines_end_at_lf_cr_and_crlf_data();
    void lines_end_at_lf_cr_and_crlf();
    void lines_do_not_depend_on_how_the_bytes_arrive_data();
    void lines_do_not_depend_on_how_the_bytes_arrive();
    void endless_line_is_held_in_constant_memory();
    void progress_bytes_data();
    void progress_bytes();
    void coalescer_shows_changes_at_screen_pace_data();
    void coalescer_shows_changes_at_screen_pace();
    void coalescer_bounds_a_flood();

    void progress_follows_the_output_data();
    void progress_follows_the_output();
    void flood_of_values_is_coalesced();
    void command_is_printed_and_passed_without_a_shell();
    void child_opens_no_window();
    void staging_folder_is_removed_at_the_end();
    void links_are_removed_as_links_data();
    void links_are_removed_as_links();
    void failed_run_is_a_failed_job_data();
    void failed_run_is_a_failed_job();
    void program_that_cannot_start_emits_nothing();
    void stop_request_ends_the_child();
    void nothing_the_child_started_outlives_the_job_data();
    void nothing_the_child_started_outlives_the_job();
    void killed_run_leaves_no_output_data();
    void killed_run_leaves_no_output();
    void rgba_png_is_staged_without_alpha();
    void other_pixel_modes_are_staged_unconverted();
    void unreadable_picture_is_not_staged_data();
    void unreadable_picture_is_not_staged();

private:
    struct Run
    {
        QList<int> progress;
        QStringList finished;
    };
    static Run run_job(const QStringList& command, const QString& output);

    std::unique_ptr<WorkingDirFixture> workdir;
    std::unique_ptr<FakeUpscaler> fake;
    qint64 lingering_pid = 0;
};

namespace {

// Lines to print one at a time, far enough apart that each is shown however the progress is paced.
QByteArray spaced(const QByteArrayList& lines)
{
    QByteArray script;
    for (const QByteArray& line : lines)
        script += "print " + line + "\nsleep 100\n";
    return script;
}

QByteArrayList split_all(const QByteArrayList& chunks, qsizetype max_line_bytes)
{
    QByteArrayList lines;
    const LineSplitter::LineHandler keep = [&lines](QByteArrayView line) { lines << line.toByteArray(); };
    LineSplitter splitter(max_line_bytes);
    for (const QByteArray& chunk : chunks)
        splitter.feed(chunk, keep);
    splitter.finish(keep);
    return lines;
}

} // namespace

void TestUpscaleJob::cleanup()
{
    // A process a failed test left running must not outlive the test.
    if (lingering_pid > 0 && Processes::runs(lingering_pid))
        Processes::end(lingering_pid);
    lingering_pid = 0;
    fake.reset();
    workdir.reset();
}

TestUpscaleJob::Run TestUpscaleJob::run_job(const QStringList& command, const QString& output)
{
    EnhanceThread_Upscale job(command, output);
    QSignalSpy progress(&job, &EnhanceJob::progress_signal);
    QSignalSpy finished(&job, &EnhanceJob::finished_signal);
    job.start();
    job.wait();
    Run run;
    for (const auto& args : progress)
        run.progress << args.at(0).toInt();
    for (const auto& args : finished)
        run.finished << args.at(0).toString();
    return run;
}

void TestUpscaleJob::lines_end_at_lf_cr_and_crlf_data()
{
    QTest::addColumn<QByteArrayList>("chunks");
    QTest::addColumn<QByteArrayList>("lines");

    QTest::newRow("LF") << QByteArrayList{"a\nbb\n"} << QByteArrayList{"a", "bb"};
    QTest::newRow("CR") << QByteArrayList{"10%\r20%\r"} << QByteArrayList{"10%", "20%"};
    QTest::newRow("CR LF") << QByteArrayList{"40%\r\n60%\r\n"} << QByteArrayList{"40%", "60%"};
    QTest::newRow("CR LF cut between chunks")
        << QByteArrayList{"40%\r", "\n60%\r", "\n"} << QByteArrayList{"40%", "60%"};
    QTest::newRow("mixed ends") << QByteArrayList{"a\rb\nc\r\nd"} << QByteArrayList{"a", "b", "c", "d"};
    QTest::newRow("empty lines dropped") << QByteArrayList{"\n\n\r\r\nx\n\n"} << QByteArrayList{"x"};
    QTest::newRow("line across chunks") << QByteArrayList{"12", ".5", "0%", "\n"} << QByteArrayList{"12.50%"};
    QTest::newRow("last line without end")
        << QByteArrayList{"a\n", "90.00%"} << QByteArrayList{"a", "90.00%"};
    QTest::newRow("blanks kept for the reader")
        << QByteArrayList{"  12.00 %  \n"} << QByteArrayList{"  12.00 %  "};
    QTest::newRow("nothing") << QByteArrayList{} << QByteArrayList{};
}

void TestUpscaleJob::lines_end_at_lf_cr_and_crlf()
{
    QFETCH(QByteArrayList, chunks);
    QFETCH(QByteArrayList, lines);
    QCOMPARE(split_all(chunks, 256), lines);
}

void TestUpscaleJob::lines_do_not_depend_on_how_the_bytes_arrive_data()
{
    QTest::addColumn<int>("chunk_size");
    for (int size : {1, 2, 3, 7, 16, 1000})
        QTest::newRow(qPrintable(QString::number(size))) << size;
}

void TestUpscaleJob::lines_do_not_depend_on_how_the_bytes_arrive()
{
    QFETCH(int, chunk_size);
    // Lines shorter, as long as and longer than the bound of 16, with every kind of end.
    const QByteArray stream = "short\r\n" + QByteArray(16, 'a') + "\r" + QByteArray(40, 'b') + "%tail\n" +
                              QByteArray(17, 'c') + "\n\r5.5%\r" + QByteArray(100, 'd');
    const QByteArrayList expected{"short", QByteArray(16, 'a'), QByteArray(16, 'b'), QByteArray(16, 'c'),
                                  "5.5%",  QByteArray(16, 'd')};
    QByteArrayList chunks;
    for (qsizetype at = 0; at < stream.size(); at += chunk_size)
        chunks << stream.mid(at, chunk_size);
    QCOMPARE(split_all(chunks, 16), expected);
}

void TestUpscaleJob::endless_line_is_held_in_constant_memory()
{
    LineSplitter splitter(256);
    QByteArrayList lines;
    const LineSplitter::LineHandler keep = [&lines](QByteArrayView line) { lines << line.toByteArray(); };
    const QByteArray chunk(64 * 1024, 'x');
    for (int i = 0; i < 160; ++i) { // 10 MB without a line end
        splitter.feed(chunk, keep);
        QVERIFY(splitter.pending_size() <= 256);
    }
    splitter.feed("\n42%\n", keep);
    QCOMPARE(lines, (QByteArrayList{QByteArray(256, 'x'), "42%"}));
    QCOMPARE(splitter.pending_size(), 0);
}

void TestUpscaleJob::progress_bytes_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("percent"); // -1: not a progress line

    QTest::newRow("blanks around") << QByteArray("  12.00 %  ") << 12;
    QTest::newRow("comma") << QByteArray("45,5%") << 45;
    QTest::newRow("no-break space before") << QByteArray("\xc2\xa0"
                                                         "33.3%")
                                           << 33;
    QTest::newRow("accented word before") << QByteArray("caf\xc3\xa9 33.3%") << -1;
    QTest::newRow("broken UTF-8 before") << QByteArray("\xff"
                                                       "33%")
                                         << -1;
    QTest::newRow("cut line without percent") << QByteArray(256, '1') << -1;
    QTest::newRow("sign") << QByteArray("-5.5%") << -5;
    QTest::newRow("separator alone") << QByteArray(".%") << -1;
    QTest::newRow("largest") << QByteArray("2147483646.9%") << 2147483646;
    QTest::newRow("past int") << QByteArray("2147483647%") << -1;
}

void TestUpscaleJob::progress_bytes()
{
    QFETCH(QByteArray, line);
    QFETCH(int, percent);
    QCOMPARE(parse_progress_bytes(line).value_or(-1), percent);
}

void TestUpscaleJob::coalescer_shows_changes_at_screen_pace_data()
{
    // Events "VALUE@MS" offer a value, "tick@MS" asks for a held value, "end" flushes.
    QTest::addColumn<QString>("events");
    QTest::addColumn<QList<int>>("shown");

    QTest::newRow("slow changes all shown") << "10@0 20@100 30@200" << QList<int>{10, 20, 30};
    QTest::newRow("repeats dropped") << "10@0 10@50 10@100 20@150 20@300" << QList<int>{10, 20};
    QTest::newRow("burst keeps its last value for the end")
        << "10@0 11@1 12@2 13@3 end" << QList<int>{10, 13};
    QTest::newRow("held value shown when due") << "10@0 20@5 tick@10 tick@16 tick@40" << QList<int>{10, 20};
    QTest::newRow("back to the shown value drops the held one")
        << "10@0 20@5 10@8 tick@50 end" << QList<int>{10};
    QTest::newRow("a later change replaces the held one") << "10@0 20@5 30@20 end" << QList<int>{10, 30};
    QTest::newRow("interval counts from the last shown")
        << "10@0 20@16 30@20 40@32 end" << QList<int>{10, 20, 40};
    QTest::newRow("nothing to flush") << "10@0 end end" << QList<int>{10};
    QTest::newRow("first value shown at once") << "0@5000" << QList<int>{0};
}

void TestUpscaleJob::coalescer_shows_changes_at_screen_pace()
{
    QFETCH(QString, events);
    QFETCH(QList<int>, shown);

    ProgressCoalescer coalescer(16);
    QList<int> seen;
    for (const QString& event : events.split(' ')) {
        std::optional<int> value;
        if (event == "end") {
            value = coalescer.flush();
        } else {
            const QStringList parts = event.split('@');
            const qint64 at = parts.at(1).toLongLong();
            value = parts.at(0) == "tick" ? coalescer.take_due(at) : coalescer.offer(parts.at(0).toInt(), at);
        }
        if (value)
            seen << *value;
    }
    QCOMPARE(seen, shown);
}

void TestUpscaleJob::coalescer_bounds_a_flood()
{
    // Two seconds of values changing every 10 microseconds, as a fast upscaler prints them.
    ProgressCoalescer coalescer(16);
    QList<int> shown;
    int last = 0;
    for (int i = 0; i < 200000; ++i) {
        last = i % 2 == 0 ? 10 : 20;
        const qint64 now_ms = i / 100;
        if (const auto value = coalescer.offer(last, now_ms))
            shown << *value;
        QCOMPARE(coalescer.due_in(now_ms).has_value(), shown.last() != last);
    }
    if (const auto value = coalescer.flush())
        shown << *value;
    QVERIFY2(shown.size() <= 2000 / 16 + 2, qPrintable(QString::number(shown.size())));
    QVERIFY(shown.size() >= 2000 / 16 - 2); // still moving on screen all along
    QCOMPARE(shown.last(), last);
    for (qsizetype i = 1; i < shown.size(); ++i)
        QVERIFY(shown.at(i) != shown.at(i - 1));
}

void TestUpscaleJob::progress_follows_the_output_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QList<int>>("progress");

    QTest::newRow("prints nothing") << QByteArray("exit 0") << QList<int>{100};
    QTest::newRow("device lines then percentages")
        << "print [0 llvmpipe]  queueC=0[1]\\n\nprint model realesrgan-x4plus\\n\n" +
               spaced({"0.00%\\n", "25.00%\\n", "50.00%\\n", "75.00%\\n", "100.00%\\n"})
        << QList<int>{0, 25, 50, 75, 100, 100};
    QTest::newRow("carriage returns only")
        << spaced({"10.00%\\r", "20.00%\\r", "30.00%\\r"}) << QList<int>{10, 20, 30, 100};
    QTest::newRow("CR LF") << spaced({"40,00%\\r\\n", "60,00%\\r\\n"}) << QList<int>{40, 60, 100};
    QTest::newRow("comma and blanks") << spaced({"45,5%\\n", "  12.00 %  \\n"}) << QList<int>{45, 12, 100};
    QTest::newRow("percent lines that are not numbers")
        << QByteArray("print load 50% of model\\n%\\nabc%\\n33.3%\\n") << QList<int>{33, 100};
    QTest::newRow("standard error merged") << QByteArray("eprint 70.00%\\n") << QList<int>{70, 100};
    QTest::newRow("last line without end") << QByteArray("print 90.00%") << QList<int>{90, 100};
    QTest::newRow("20 MB line without end, then a value")
        << QByteArray("repeat 2000000 xxxxxxxxxx\nprint \\n  7,5 %") << QList<int>{7, 100};
    QTest::newRow("a value at the end of 20 MB is no progress line")
        << QByteArray("repeat 2000000 xxxxxxxxxx\nprint 12%\\n") << QList<int>{100};
}

void TestUpscaleJob::progress_follows_the_output()
{
    QFETCH(QByteArray, script);
    QFETCH(QList<int>, progress);

    // Each run writes its result first: only a run that gives one is reported as finished.
    fake = std::make_unique<FakeUpscaler>("write $2 result\n" + script);
    QVERIFY(QDir().mkpath("output"));
    const QString output = QDir::toNativeSeparators("output/output_4_x.jpg");
    const Run run = run_job({FakeUpscaler::program(), "-o", output}, output);
    QCOMPARE(run.progress, progress);
    QCOMPARE(run.finished, QStringList{output});
}

void TestUpscaleJob::failed_run_is_a_failed_job_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QList<int>>("progress");
    QTest::addColumn<QString>("error"); // after "upscaler PROGRAM failed: "

    QTest::newRow("refuses its input")
        << QByteArray("print 0.00%\\n\neprint error: input is not a readable picture\\n\nexit 1")
        << QList<int>{0} << "exit status 1; its last output: error: input is not a readable picture";
    QTest::newRow("result can't be written, after it was")
        << QByteArray("write $2 half\nprint 5.00%\\n\nprint error: cannot write the result\\n\nexit 3")
        << QList<int>{5} << "exit status 3; its last output: error: cannot write the result";
#ifdef Q_OS_WIN
    // abort() ends a Windows program with status 3.
    QTest::newRow("crash midway") << QByteArray("print 10.00%\\n\ncrash") << QList<int>{10}
                                  << "exit status 3; its last output: 10.00%";
#else
    QTest::newRow("crash midway") << QByteArray("print 10.00%\\n\ncrash") << QList<int>{10}
                                  << "crashed (signal 6); its last output: 10.00%";
#endif
    QTest::newRow("status 0 without a file")
        << QByteArray("print 100.00%\\n  \\n") << QList<int>{100}
        << "exit status 0 but no file at " + QDir::toNativeSeparators("output/out.jpg") +
               "; its last output: 100.00%";
    QTest::newRow("status 0 with a folder at the output path")
        << QByteArray("print done\\n") << QList<int>{}
        << "exit status 0 but no file at " + QDir::toNativeSeparators("output/out.jpg") +
               "; its last output: done";
    QTest::newRow("silent, status 2")
        << QByteArray("exit 2") << QList<int>{} << "exit status 2; its last output: none";
    QTest::newRow("last line cut at its bound, control bytes blanked")
        << QByteArray("print a\\x1b[31mb\\x07") + QByteArray(300, 'c') + "\nexit 4" << QList<int>{}
        << "exit status 4; its last output: a [31mb " + QString(256 - 8, 'c');
}

void TestUpscaleJob::failed_run_is_a_failed_job()
{
    QFETCH(QByteArray, script);
    QFETCH(QList<int>, progress);
    QFETCH(QString, error);

    QVERIFY(QDir().mkpath("output"));
    const QString output = QDir::toNativeSeparators("output/out.jpg");
    if (QString(QTest::currentDataTag()).contains("folder"))
        QVERIFY(QDir().mkpath(output));
    QVERIFY(QDir().mkpath("tmp_img"));
    fake = std::make_unique<FakeUpscaler>(script);
    const QStringList command{FakeUpscaler::program(), "-o", output};
    StdoutCapture errors(StdoutCapture::Stream::standard_error);
    const Run run = run_job(command, output);
    // No final 100, no finished signal: the window shows nothing and warns of nothing.
    QCOMPARE(run.progress, progress);
    QCOMPARE(run.finished, QStringList());
    QCOMPARE(errors.lines(), QStringList{"upscaler " + command.first() + " failed: " + error});
    // The command has ended all the same.
    QVERIFY(!QFileInfo::exists("tmp_img"));
}

void TestUpscaleJob::flood_of_values_is_coalesced()
{
    fake =
        std::make_unique<FakeUpscaler>("repeat 200000 10.00%\\n20.00%\\n\nprint 37.00%\\n\nwrite out.jpg x");
    QElapsedTimer clock;
    clock.start();
    const Run run = run_job({FakeUpscaler::program()}, "out.jpg");
    const qint64 elapsed_ms = clock.elapsed();

    // The same values in the same order, as far as anyone can see: changes only, at most one per 16 ms,
    // and the last value before the end always shown.
    QVERIFY(run.progress.size() >= 3);
    QCOMPARE(run.progress.mid(run.progress.size() - 2), (QList<int>{37, 100}));
    QCOMPARE(run.progress.first(), 10);
    for (qsizetype i = 0; i + 2 < run.progress.size(); ++i) {
        QVERIFY(run.progress.at(i) == 10 || run.progress.at(i) == 20);
        QVERIFY(run.progress.at(i + 1) != run.progress.at(i));
    }
    QVERIFY2(run.progress.size() <= elapsed_ms / 16 + 3,
             qPrintable(QStringLiteral("%1 updates in %2 ms").arg(run.progress.size()).arg(elapsed_ms)));
    QCOMPARE(run.finished.size(), 1);
}

void TestUpscaleJob::command_is_printed_and_passed_without_a_shell()
{
    fake = std::make_unique<FakeUpscaler>("args args.txt\nwrite out.jpg x");
    const QStringList command{FakeUpscaler::program(), "-i", "fotos cañón/niño; rm -rf x.png", "-o",
                              "out $HOME.jpg"};
    StdoutCapture capture;
    const Run run = run_job(command, "out.jpg");
    QCOMPARE(capture.lines(), QStringList{command.join(' ')});

    QFile args("args.txt");
    QVERIFY(args.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(args.readAll()).split('\n', Qt::SkipEmptyParts), command.mid(1));
    QCOMPARE(run.finished, QStringList{"out.jpg"});
}

void TestUpscaleJob::child_opens_no_window()
{
#ifndef Q_OS_WIN
    QSKIP("only on Windows does a console program get a window of its own");
#endif
    fake = std::make_unique<FakeUpscaler>("startup startup.txt");
    run_job({FakeUpscaler::program()}, "out.jpg");
    QFile startup("startup.txt");
    QVERIFY(startup.open(QIODevice::ReadOnly));
    // Hidden, and without the console window a console program would otherwise get.
    QCOMPARE(startup.readAll(), QByteArray("SW_HIDE, no console window"));
}

void TestUpscaleJob::staging_folder_is_removed_at_the_end()
{
    // Left by an earlier run, and not used by this job.
    QVERIFY(QDir().mkpath("tmp_img/deeper"));
    QFile leftover("tmp_img/deeper/temp_1.jpg");
    QVERIFY(leftover.open(QIODevice::WriteOnly));
    leftover.close();

    fake = std::make_unique<FakeUpscaler>("ifexists tmp_img print 50%\\n\nwrite out.jpg x");
    const Run run = run_job({FakeUpscaler::program()}, "out.jpg");
    QCOMPARE(run.progress, (QList<int>{50, 100})); // the folder was still there while the child ran
    QVERIFY(!QFileInfo::exists("tmp_img"));
}

void TestUpscaleJob::links_are_removed_as_links_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("target");

    const int symbolic = int(FolderLinks::Kind::symbolic);
    QTest::newRow("tmp_img a link to a folder of photos") << symbolic << "tmp_img"
                                                          << "fotos";
    QTest::newRow("a link to the folder inside") << symbolic << "tmp_img/deeper/enlace"
                                                 << "fotos";
    QTest::newRow("a link to a photo inside") << symbolic << "tmp_img/temp_2.jpg"
                                              << "fotos/sub/b.jpg";
    QTest::newRow("a link to tmp_img's parent inside") << symbolic << "tmp_img/arriba"
                                                       << ".";
    QTest::newRow("a dangling link inside") << symbolic << "tmp_img/roto"
                                            << "nada";
#ifdef Q_OS_WIN
    const int junction = int(FolderLinks::Kind::junction);
    QTest::newRow("tmp_img a junction to a folder of photos") << junction << "tmp_img"
                                                              << "fotos";
    QTest::newRow("a junction to the folder inside") << junction << "tmp_img/deeper/enlace"
                                                     << "fotos";
#endif
}

void TestUpscaleJob::links_are_removed_as_links()
{
    QFETCH(int, kind);
    QFETCH(QString, link);
    QFETCH(QString, target);

    QVERIFY(QDir().mkpath("fotos/sub"));
    const QList<std::pair<QString, QByteArray>> photos{{"fotos/a.jpg", "photo a"},
                                                       {"fotos/sub/b.jpg", "photo b"}};
    for (const auto& [path, bytes] : photos) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    if (link != "tmp_img") {
        QVERIFY(QDir().mkpath(QFileInfo(link).path()));
        QFile staged("tmp_img/temp_1.jpg");
        QVERIFY(staged.open(QIODevice::WriteOnly));
    }
    if (!FolderLinks::make(FolderLinks::Kind(kind), target, link))
        QSKIP("this system makes no such link here");

    fake = std::make_unique<FakeUpscaler>("write out.jpg x");
    const Run run = run_job({FakeUpscaler::program()}, "out.jpg");
    QCOMPARE(run.finished, QStringList{"out.jpg"});
    if (!(QFileInfo(target).isDir() && FolderLinks::folder_links_stay())) {
        QVERIFY(!QFileInfo::exists("tmp_img"));
        QVERIFY(!FolderLinks::is_link("tmp_img"));
    }
    // What the links led to is all there.
    QCOMPARE(entries_of("fotos"), (QStringList{"a.jpg", "sub"}));
    for (const auto& [path, bytes] : photos)
        QCOMPARE(contents(path), bytes);
    QCOMPARE(contents("out.jpg"), QByteArray("x"));
}

void TestUpscaleJob::program_that_cannot_start_emits_nothing()
{
    QVERIFY(QDir().mkpath("tmp_img"));
    const Run run = run_job({"./realesrgan-ncnn-vulkan", "-i", "a.jpg"}, "out.jpg");
    QCOMPARE(run.progress, QList<int>());
    QCOMPARE(run.finished, QStringList());
    QVERIFY(QFileInfo::exists("tmp_img"));
}

void TestUpscaleJob::stop_request_ends_the_child()
{
    fake = std::make_unique<FakeUpscaler>("print 1.00%\\n\nsleep 60000");
    EnhanceThread_Upscale job({FakeUpscaler::program()}, "out.jpg");
    QSignalSpy progress(&job, &EnhanceJob::progress_signal);
    QSignalSpy finished(&job, &EnhanceJob::finished_signal);
    job.start();
    QTRY_COMPARE_WITH_TIMEOUT(progress.size(), 1, 10000);
    job.request_stop();
    QVERIFY(job.wait(10000)); // far less than the child's minute
    QCOMPARE(progress.size(), 1);
    QCOMPARE(finished.size(), 0);
}

void TestUpscaleJob::nothing_the_child_started_outlives_the_job_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<bool>("stop");

    // "spawn-session" leaves the job's session, "spawn-daemon" leaves it with a parent that ends at once.
    for (const QByteArray spawn : {"spawn", "spawn-session", "spawn-daemon"}) {
        QTest::addRow("%s, stopped", spawn.constData())
            << spawn + " helper.pid\nprint 1.00%\\n\nsleep 60000" << true;
        QTest::addRow("%s, child ends by itself", spawn.constData())
            << spawn + " helper.pid\nprint 1.00%\\n\nwrite out.jpg x\nexit 0" << false;
    }
}

void TestUpscaleJob::nothing_the_child_started_outlives_the_job()
{
    QFETCH(QByteArray, script);
    QFETCH(bool, stop);

    fake = std::make_unique<FakeUpscaler>(script);
    EnhanceThread_Upscale job({FakeUpscaler::program()}, "out.jpg");
    QSignalSpy progress(&job, &EnhanceJob::progress_signal);
    job.start();
    QTRY_VERIFY_WITH_TIMEOUT(progress.size() >= 1, 10000);
    QFile pid_file("helper.pid");
    QVERIFY(pid_file.open(QIODevice::ReadOnly));
    lingering_pid = pid_file.readAll().trimmed().toLongLong();
    QVERIFY(lingering_pid > 0);
    if (stop)
        job.request_stop();
    QVERIFY(job.wait(20000)); // the helper lingers for minutes
    QTRY_VERIFY_WITH_TIMEOUT(!Processes::runs(lingering_pid), 5000);
#ifdef Q_OS_LINUX
    // Nor is it left as a zombie of ours: a process handed to us is reaped.
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(QStringLiteral("/proc/%1").arg(lingering_pid)), 5000);
#endif
}

void TestUpscaleJob::killed_run_leaves_no_output_data()
{
    QTest::addColumn<QByteArray>("script");  // empty: the stand-in upscaler
    QTest::addColumn<QByteArray>("earlier"); // what the output path held before the run

    QTest::newRow("half-written result and a temporary beside it")
        << QByteArray("write $2 half\nwrite output/.out_4.png.part-77 x\nprint 5.00%\\n\nsleep 60000")
        << QByteArray();
    QTest::newRow("a file there before the run is kept")
        << QByteArray("print 5.00%\\n\nsleep 60000") << QByteArray("earlier");
    QTest::newRow("the stand-in upscaler") << QByteArray() << QByteArray();
}

void TestUpscaleJob::killed_run_leaves_no_output()
{
    QFETCH(QByteArray, script);
    QFETCH(QByteArray, earlier);

    QVERIFY(QDir().mkpath("output"));
    const QString output = QDir::toNativeSeparators("output/out_4.png");
    if (!earlier.isEmpty()) {
        QFile file(output);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(earlier);
    }
    QStringList command{FakeUpscaler::program(), "-o", output};
    if (script.isEmpty()) {
        // Big enough to take a while in tiles of 16: there is a result being made when the stop comes.
        cv::Mat picture(1200, 1600, CV_8UC3, cv::Scalar(40, 90, 200));
        QVERIFY(cv::imwrite("in.png", picture));
        // The narrow test network under the real weights file's name.
        QVERIFY(QDir().mkpath("models"));
        QVERIFY(QFile::copy(QStringLiteral(QUORVEL_TEST_DATA_DIR "/upscaler/rrdb-narrow.pth"),
                            "models/RealESRGAN_x4plus.pth"));
        command = QStringList{QStringLiteral(QUORVEL_STANDIN_UPSCALER),
                              "-i",
                              "in.png",
                              "-o",
                              output,
                              "-s",
                              "4",
                              "-n",
                              "realesrgan-x4plus",
                              "-f",
                              "png",
                              "-t",
                              "16"};
    } else {
        fake = std::make_unique<FakeUpscaler>(script);
    }

    EnhanceThread_Upscale job(command, output);
    QSignalSpy progress(&job, &EnhanceJob::progress_signal);
    QSignalSpy finished(&job, &EnhanceJob::finished_signal);
    job.start();
    QTRY_VERIFY_WITH_TIMEOUT(progress.size() >= 1, 20000);
    job.request_stop();
    QVERIFY(job.wait(20000));
    QCOMPARE(finished.size(), 0);

    if (earlier.isEmpty()) {
        QCOMPARE(entries_of("output"), QStringList());
    } else {
        QCOMPARE(entries_of("output"), QStringList{"out_4.png"});
        QFile file(output);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), earlier);
    }
}

void TestUpscaleJob::rgba_png_is_staged_without_alpha()
{
    // Red, fully transparent: blending would give black or white, dropping the alpha keeps red.
    cv::Mat transparent_red(16, 24, CV_8UC4, cv::Scalar(0, 0, 255, 0));
    QVERIFY(cv::imwrite("rgba.png", transparent_red));

    UpscaleRequest::stage_as_jpeg("rgba.png", QDir::toNativeSeparators("tmp_img/temp_1.jpg"));
    QFile staged("tmp_img/temp_1.jpg");
    QVERIFY(staged.open(QIODevice::ReadOnly));
    QVERIFY(staged.read(3) == QByteArray("\xff\xd8\xff")); // a JPEG, whatever the name says

    const cv::Mat back = cv::imread("tmp_img/temp_1.jpg", cv::IMREAD_UNCHANGED);
    QCOMPARE(back.channels(), 3);
    QCOMPARE(back.cols, 24);
    const cv::Vec3b centre = back.at<cv::Vec3b>(8, 12);
    QVERIFY2(centre[2] > 230 && centre[1] < 25 && centre[0] < 25, "the colour under the alpha is kept");
}

void TestUpscaleJob::other_pixel_modes_are_staged_unconverted()
{
    cv::Mat grey(10, 10, CV_8UC1, cv::Scalar(90));
    QVERIFY(cv::imwrite("grey.png", grey));
    UpscaleRequest::stage_as_jpeg("grey.png", QDir::toNativeSeparators("tmp_img/grey.jpg"));
    const cv::Mat back = cv::imread("tmp_img/grey.jpg", cv::IMREAD_UNCHANGED);
    QCOMPARE(back.channels(), 1);
    QVERIFY(std::abs(back.at<uchar>(5, 5) - 90) <= 2);
}

void TestUpscaleJob::unreadable_picture_is_not_staged_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("text") << QByteArray("not a picture");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("truncated png") << QByteArray("\x89PNG\r\n\x1a\n\0\0", 10);
}

void TestUpscaleJob::unreadable_picture_is_not_staged()
{
    QFETCH(QByteArray, content);
    QFile bad("bad.png");
    QVERIFY(bad.open(QIODevice::WriteOnly));
    bad.write(content);
    bad.close();
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, UpscaleRequest::stage_as_jpeg(
                                                     "bad.png", QDir::toNativeSeparators("tmp_img/t.jpg")));
    QVERIFY(!QFileInfo::exists("tmp_img/t.jpg"));
}

QTEST_MAIN(TestUpscaleJob)
#include "test_upscale_job.moc"
