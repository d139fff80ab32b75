// Upscaling through the window: the request, one job at a time, closing while a job runs, and the
// upscaler end to end, its networks' weights fetched from a local mirror.
#include "FakeUpscaler.h"
#include "FileChecks.h"
#include "LocalHttpServer.h"
#include "ModalWatcher.h"
#include "Pictures.h"
#include "Processes.h"
#include "StdoutCapture.h"
#include "WorkingDirFixture.h"
#include "app/ImageLabel.h"
#include "app/RealESRGANApp.h"
#include "pipeline/EnhanceThread_Upscale.h"
#include "pipeline/WeightsDownload.h"
#include "pipeline/WorkingDirectory.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

class TestUpscaleWindow : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void scale_is_settled_and_written_back_data();
    void scale_is_settled_and_written_back();
    void png_input_is_staged_for_jpg_output();
    void staging_failure_starts_no_job();
    void one_job_at_a_time();
    void failed_run_shows_nothing();
    void closing_the_window_ends_a_running_job();
    void upscaler_runs_its_network_through_the_window_data();
    void upscaler_runs_its_network_through_the_window();

private:
    void install_upscaler(const QByteArray& script);
    void wait_for_job_end();

    std::unique_ptr<WorkingDirFixture> workdir;
    std::unique_ptr<RealESRGANApp> window;
    std::unique_ptr<ModalWatcher> watcher;
    std::unique_ptr<FakeUpscaler> fake;
};

void TestUpscaleWindow::init()
{
    workdir = std::make_unique<WorkingDirFixture>();
    window = std::make_unique<RealESRGANApp>();
    window->show();
    window->use_realersGAN->setChecked(true);
    watcher = std::make_unique<ModalWatcher>();
}

void TestUpscaleWindow::cleanup()
{
    window.reset();
    watcher.reset();
    fake.reset();
    workdir.reset();
}

// The fake upscaler under the name the window runs, playing script.
void TestUpscaleWindow::install_upscaler(const QByteArray& script)
{
    fake = std::make_unique<FakeUpscaler>(script);
    QVERIFY(FakeUpscaler::install(upscaler_program));
}

void TestUpscaleWindow::wait_for_job_end()
{
    QTRY_VERIFY_WITH_TIMEOUT(window->enhance_thread == nullptr, 60000);
    QVERIFY(window->enhance_button->isEnabled());
}

void TestUpscaleWindow::scale_is_settled_and_written_back_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("passed");

    QTest::newRow("anime 3") << "realesr-animevideov3" << "3" << "3";
    QTest::newRow("x4plus 3") << "realesrgan-x4plus" << "3" << "4";
    QTest::newRow("anime letter") << "realesr-animevideov3" << "x" << "2";
    QTest::newRow("anime 10") << "realesr-animevideov3" << "10" << "4";
}

void TestUpscaleWindow::scale_is_settled_and_written_back()
{
    QFETCH(QString, model);
    QFETCH(QString, typed);
    QFETCH(QString, passed);

    install_upscaler("args args.txt\ncopy $2 $4");
    QVERIFY(Pictures::gradient(20, 10).save("in.jpg"));
    window->selected_file = "in.jpg";
    window->model_selector_enhance->setCurrentText(model);
    window->scale_input->setText(typed);

    window->enhance_button->click();
    QCOMPARE(window->scale_input->text(), passed);
    wait_for_job_end();

    QFile args("args.txt");
    QVERIFY(args.open(QIODevice::ReadOnly));
    const QStringList items = QString::fromUtf8(args.readAll()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(items.size(), 10);
    QCOMPARE(items.mid(0, 2), (QStringList{"-i", "in.jpg"}));
    QCOMPARE(items.mid(4), (QStringList{"-s", passed, "-n", model, "-f", "jpg"}));
    // The output path in the platform's form.
    const QString output_folder = QRegularExpression::escape(QDir::toNativeSeparators("output/"));
    QVERIFY2(QRegularExpression(QStringLiteral("^%1output_%2_[0-9]{20}\\.jpg$").arg(output_folder, passed))
                 .match(items.at(3)).hasMatch(),
             qPrintable(items.at(3)));
}

void TestUpscaleWindow::png_input_is_staged_for_jpg_output()
{
    // The fake copies its input aside so the test can see what it was given before tmp_img goes.
    install_upscaler("copy $2 seen_input\ncopy $2 $4");
    QVERIFY(Pictures::gradient(20, 10, QImage::Format_ARGB32).save("in.png"));
    window->selected_file = "in.png";
    window->enhance_button->click();
    wait_for_job_end();

    QFile seen("seen_input");
    QVERIFY(seen.open(QIODevice::ReadOnly));
    QVERIFY(seen.read(3) == QByteArray("\xff\xd8\xff"));
    QVERIFY(!QFileInfo::exists(folder_to_delete));
}

void TestUpscaleWindow::staging_failure_starts_no_job()
{
    install_upscaler("append ran");
    QFile bad("bad.png");
    QVERIFY(bad.open(QIODevice::WriteOnly));
    bad.write("not a picture");
    bad.close();
    window->selected_file = "bad.png";

    window->enhance_button->click();
    QVERIFY(window->enhance_thread == nullptr);
    QVERIFY(window->enhance_button->isEnabled());
    QCOMPARE(watcher->seen, QStringList());
    QTest::qWait(200);
    QVERIFY(!QFileInfo::exists("ran"));
}

void TestUpscaleWindow::one_job_at_a_time()
{
    install_upscaler("append starts.txt started\\n\nprint 50%\\n\nsleep 1000\ncopy $2 $4");
    QVERIFY(Pictures::gradient(20, 10).save("in.jpg"));
    window->selected_file = "in.jpg";

    window->enhance_button->click();
    QVERIFY(window->enhance_thread != nullptr);
    QVERIFY(!window->enhance_button->isEnabled());
    EnhanceJob* first = window->enhance_thread;
    window->enhance_image(); // a request that slipped past the disabled button
    QCOMPARE(window->enhance_thread, first);

    wait_for_job_end();
    QFile starts("starts.txt");
    QVERIFY(starts.open(QIODevice::ReadOnly));
    QCOMPARE(starts.readAll(), QByteArray("started\n"));
    QCOMPARE(window->progress_bar->value(), 100);

    // Once the first has ended, the next request runs.
    window->enhance_button->click();
    QVERIFY(window->enhance_thread != nullptr);
    wait_for_job_end();
}

void TestUpscaleWindow::failed_run_shows_nothing()
{
    install_upscaler("print 40.00%\\n\neprint error: input is not a readable picture\\n\nexit 1");
    QVERIFY(Pictures::gradient(20, 10).save("in.jpg"));
    window->selected_file = "in.jpg";
    StdoutCapture errors(StdoutCapture::Stream::standard_error);
    window->enhance_button->click();
    wait_for_job_end();

    // No claim that the picture is in "output", no 100 %: the upscaler's own reason is on standard error.
    QCOMPARE(watcher->seen, QStringList());
    QCOMPARE(window->progress_bar->value(), 40);
    QVERIFY(window->enhanced_image_label->stored_pixmap().isNull());
    QCOMPARE(errors.lines(), QStringList{"upscaler " + upscaler_program +
                                         " failed: exit status 1; its last output: error: input is not a "
                                         "readable picture"});
    QCOMPARE(entries_of("output"), QStringList());
}

void TestUpscaleWindow::closing_the_window_ends_a_running_job()
{
    // With a helper in a session of its own, which ends with the job all the same.
    install_upscaler("spawn-session helper.pid\nprint 1.00%\\n\nsleep 120000");
    QVERIFY(Pictures::gradient(20, 10).save("in.jpg"));
    window->selected_file = "in.jpg";
    window->enhance_button->click();
    QTRY_COMPARE_WITH_TIMEOUT(window->progress_bar->value(), 1, 10000);
    QFile pid_file("helper.pid");
    QVERIFY(pid_file.open(QIODevice::ReadOnly));
    const qint64 helper = pid_file.readAll().trimmed().toLongLong();
    QVERIFY(helper > 0);
    const auto end_helper = qScopeGuard([helper] { Processes::end(helper); }); // should the test fail

    QVERIFY(window->close());
    QVERIFY(window->enhance_thread == nullptr);
    QTest::qWait(200); // whatever the ended job left queued for the window is delivered now
    QVERIFY(window->enhance_button->isEnabled());
    window.reset(); // nothing may still run on a thread the window owned
    QCOMPARE(watcher->seen, QStringList());
    QTRY_VERIFY_WITH_TIMEOUT(!Processes::runs(helper), 5000);
}

void TestUpscaleWindow::upscaler_runs_its_network_through_the_window_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("format");
    QTest::addColumn<int>("scale");
    QTest::addColumn<QByteArray>("magic");
    QTest::addColumn<QString>("expected"); // the reference result, when there is one

    QTest::newRow("png staged, x4plus, jpg") << "fotos cañón 写真/niño.png" << "realesrgan-x4plus" << "jpg" << 4
                                             << QByteArray("\xff\xd8\xff") << "";
    QTest::newRow("jpg, anime 3, png") << "foto.jpg" << "realesr-animevideov3" << "png" << 3
                                       << QByteArray("\x89PNG") << "";
    QTest::newRow("png staged, anime 2, webp") << "foto.png" << "realesr-animevideov3" << "webp" << 2
                                               << QByteArray("RIFF") << "";
    QTest::newRow("photograph, x4plus-anime, png") << "photo.png" << "realesrgan-x4plus-anime" << "png" << 4
                                                   << QByteArray("\x89PNG") << "rrdb.x4.png";
    QTest::newRow("photograph, anime 3, png") << "photo.png" << "realesr-animevideov3" << "png" << 3
                                              << QByteArray("\x89PNG") << "compact.x3.png";
}

void TestUpscaleWindow::upscaler_runs_its_network_through_the_window()
{
    QFETCH(QString, input);
    QFETCH(QString, model);
    QFETCH(QString, format);
    QFETCH(int, scale);
    QFETCH(QByteArray, magic);
    QFETCH(QString, expected);

    // A mirror serving the narrow test networks under the real weights files' paths.
    const QString data = QStringLiteral(QUORVEL_TEST_DATA_DIR "/upscaler/");
    const QString release = QStringLiteral("/xinntao/Real-ESRGAN/releases/download/");
    const QList<QPair<QString, QString>> weights{
        {"v0.1.0/RealESRGAN_x4plus.pth", "rrdb-narrow.pth"},
        {"v0.2.2.4/RealESRGAN_x4plus_anime_6B.pth", "rrdb-narrow.pth"},
        {"v0.2.5.0/realesr-animevideov3.pth", "compact-narrow-legacy.pth"},
    };
    LocalHttpServer mirror;
    QVERIFY(mirror.listen());
    for (const auto& [path, file] : weights) {
        QFile served(data + file);
        QVERIFY(served.open(QIODevice::ReadOnly));
        mirror.serve(release + path, served.readAll());
    }
    qputenv(weights_base_url_variable, mirror.base_url().toLatin1());
    const auto unset = qScopeGuard([] { qunsetenv(weights_base_url_variable); });

    QVERIFY(QFile::copy(QStringLiteral(QUORVEL_STANDIN_UPSCALER), upscaler_program));
    QVERIFY(QDir().mkpath(QFileInfo(input).path()));
    const QSize inputSize = expected.isEmpty() ? QSize(300, 200) : QSize(64, 48);
    if (expected.isEmpty())
        QVERIFY(Pictures::gradient(300, 200).save(input));
    else
        QVERIFY(QFile::copy(data + input, input));
    window->selected_file = QDir::toNativeSeparators(input);
    window->model_selector_enhance->setCurrentText(model);
    window->format_selector->setCurrentText(format);
    window->scale_input->setText(QString::number(scale));

    QList<int> progress;
    connect(window->progress_bar, &QProgressBar::valueChanged, this, [&progress](int value) { progress << value; });
    StdoutCapture capture;
    window->enhance_button->click();
    wait_for_job_end();

    const QStringList results = QDir("output").entryList(QDir::Files);
    QCOMPARE(results.size(), 1);
    QVERIFY(QRegularExpression(QStringLiteral("^output_%1_[0-9]{20}\\.%2$").arg(scale).arg(format))
                .match(results.first()).hasMatch());
    QFile result("output/" + results.first());
    QVERIFY(result.open(QIODevice::ReadOnly));
    QVERIFY(result.read(magic.size()) == magic);
    QCOMPARE(QImage("output/" + results.first()).size(), inputSize * scale);
    if (!expected.isEmpty()) {
        // The network's own result, within one level of PyTorch's.
        const cv::Mat result_pixels = cv::imread(("output/" + results.first()).toStdString(), cv::IMREAD_UNCHANGED);
        const cv::Mat reference = cv::imread((data + expected).toStdString(), cv::IMREAD_UNCHANGED);
        QCOMPARE(result_pixels.size(), reference.size());
        QVERIFY(cv::norm(result_pixels, reference, cv::NORM_INF) <= 1.0);
    }
    // The model's weights came once from the mirror and stay in models/.
    QCOMPARE(mirror.requested_paths.size(), 1);
    QVERIFY(QFileInfo(QStringLiteral("models/") + QFileInfo(mirror.requested_paths.first()).fileName()).isFile());

    QCOMPARE(watcher->seen, QStringList());
    QCOMPARE(window->enhanced_image_label->stored_pixmap().size(), inputSize * scale);
    QVERIFY(!window->enhanced_image_label->shown_pixmap().isNull());
    QCOMPARE(window->original_image_label->stored_pixmap().size(), inputSize);
    QVERIFY(!QFileInfo::exists(folder_to_delete));

    QVERIFY(!progress.isEmpty()); // one picture in one piece: its 100.00%, then the job's own 100
    QCOMPARE(progress.last(), 100);
    QVERIFY(std::is_sorted(progress.begin(), progress.end()));
    const QStringList lines = capture.lines();
    QVERIFY(lines.size() >= 2);
    QVERIFY(lines.first().startsWith(upscaler_program + " -i "));
    QCOMPARE(lines.last(), QStringLiteral("se ha hecho el enhance"));
}

QTEST_MAIN(TestUpscaleWindow)
#include "test_upscale_window.moc"
