// The upscale job against fake upscalers (small shell scripts), and staging PNG inputs as JPEG.
#include "StdoutCapture.h"
#include "WorkingDirFixture.h"
#include "pipeline/EnhanceThread_Upscale.h"
#include "pipeline/UpscaleRequest.h"

#include <QDir>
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
    void cleanup() { workdir.reset(); }

    void progress_follows_the_output_data();
    void progress_follows_the_output();
    void command_is_printed_and_passed_without_a_shell();
    void staging_folder_is_removed_at_the_end();
    void program_that_cannot_start_emits_nothing();
    void stop_request_ends_the_child();
    void rgba_png_is_staged_without_alpha();
    void other_pixel_modes_are_staged_unconverted();
    void unreadable_picture_is_not_staged_data();
    void unreadable_picture_is_not_staged();

private:
    QString fake_upscaler(const QByteArray& body);
    struct Run
    {
        QList<int> progress;
        QStringList finished;
    };
    static Run run_job(const QStringList& command, const QString& output);

    std::unique_ptr<WorkingDirFixture> workdir;
};

QString TestUpscaleJob::fake_upscaler(const QByteArray& body)
{
    const QString path = workdir->file("fake-upscaler");
    QFile script(path);
    if (!script.open(QIODevice::WriteOnly))
        qFatal("cannot write the fake upscaler");
    script.write("#!/bin/sh\n" + body + "\n");
    script.close();
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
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

void TestUpscaleJob::progress_follows_the_output_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QList<int>>("progress");

    QTest::newRow("prints nothing") << QByteArray("exit 0") << QList<int>{100};
    QTest::newRow("device lines then percentages")
        << QByteArray("echo '[0 llvmpipe]  queueC=0[1]'; echo 'model realesrgan-x4plus'\n"
                      "for p in 0.00 25.00 50.00 75.00 100.00; do echo \"$p%\"; done")
        << QList<int>{0, 25, 50, 75, 100, 100};
    QTest::newRow("carriage returns only") << QByteArray("printf '10.00%%\\r20.00%%\\r30.00%%\\r'")
                                           << QList<int>{10, 20, 30, 100};
    QTest::newRow("CR LF") << QByteArray("printf '40,00%%\\r\\n60,00%%\\r\\n'") << QList<int>{40, 60, 100};
    QTest::newRow("comma and blanks") << QByteArray("echo '45,5%'; echo '  12.00 %  '")
                                      << QList<int>{45, 12, 100};
    QTest::newRow("percent lines that are not numbers")
        << QByteArray("echo 'load 50% of model'; echo '%'; echo 'abc%'; echo '33.3%'")
        << QList<int>{33, 100};
    QTest::newRow("standard error merged") << QByteArray("echo '70.00%' >&2") << QList<int>{70, 100};
    QTest::newRow("last line without end") << QByteArray("printf '90.00%%'") << QList<int>{90, 100};
    QTest::newRow("crash midway") << QByteArray("echo '10.00%'; kill -SEGV $$") << QList<int>{10, 100};
    QTest::newRow("failure exit status") << QByteArray("echo '5.00%'; exit 3") << QList<int>{5, 100};
}

void TestUpscaleJob::progress_follows_the_output()
{
    QFETCH(QByteArray, script);
    QFETCH(QList<int>, progress);

    const QString output = QDir::toNativeSeparators("output/output_4_x.jpg");
    const Run run = run_job({fake_upscaler(script)}, output);
    QCOMPARE(run.progress, progress);
    QCOMPARE(run.finished, QStringList{output});
}

void TestUpscaleJob::command_is_printed_and_passed_without_a_shell()
{
    const QString program = fake_upscaler("for a in \"$@\"; do echo \"$a\" >> args.txt; done");
    const QStringList command{program, "-i", "fotos cañón/niño; rm -rf x.png", "-o", "out $HOME.jpg"};
    StdoutCapture capture;
    const Run run = run_job(command, "out.jpg");
    QCOMPARE(capture.lines(), QStringList{command.join(' ')});

    QFile args("args.txt");
    QVERIFY(args.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(args.readAll()).split('\n', Qt::SkipEmptyParts), command.mid(1));
    QCOMPARE(run.finished, QStringList{"out.jpg"});
}

void TestUpscaleJob::staging_folder_is_removed_at_the_end()
{
    // Left by an earlier run, and not used by this job.
    QVERIFY(QDir().mkpath("tmp_img/deeper"));
    QFile leftover("tmp_img/deeper/temp_1.jpg");
    QVERIFY(leftover.open(QIODevice::WriteOnly));
    leftover.close();

    const Run run = run_job({fake_upscaler("test -d tmp_img && echo '50%'")}, "out.jpg");
    QCOMPARE(run.progress, (QList<int>{50, 100})); // the folder was still there while the child ran
    QVERIFY(!QFileInfo::exists("tmp_img"));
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
    const QString program = fake_upscaler("echo '1.00%'; exec sleep 60");
    EnhanceThread_Upscale job({program}, "out.jpg");
    QSignalSpy progress(&job, &EnhanceJob::progress_signal);
    QSignalSpy finished(&job, &EnhanceJob::finished_signal);
    job.start();
    QTRY_COMPARE_WITH_TIMEOUT(progress.size(), 1, 10000);
    job.request_stop();
    QVERIFY(job.wait(10000)); // far less than the child's minute
    QCOMPARE(progress.size(), 1);
    QCOMPARE(finished.size(), 0);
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
    QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                             UpscaleRequest::stage_as_jpeg("bad.png", QDir::toNativeSeparators("tmp_img/t.jpg")));
    QVERIFY(!QFileInfo::exists("tmp_img/t.jpg"));
}

QTEST_MAIN(TestUpscaleJob)
#include "test_upscale_job.moc"
