// A face-restoration request from the window, and the face-restoration job on its own.
#include "FileChecks.h"
#include "FolderLinks.h"
#include "LocalHttpServer.h"
#include "ModalWatcher.h"
#include "Pictures.h"
#include "StdoutCapture.h"
#include "WorkingDirFixture.h"
#include "app/ImageLabel.h"
#include "app/RealESRGANApp.h"
#include "pipeline/EnhanceThread.h"
#include "pipeline/ModelCatalogue.h"
#include "pipeline/ModuleLoader.h"
#include "pipeline/WeightsDownload.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QElapsedTimer>
#include <QMutex>
#include <QPainter>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QtTest>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

namespace {

// Narrow networks of both architectures and of the two helpers, real checkpoints small enough for tests.
const QString clean_weights = QStringLiteral(QUORVEL_TEST_DATA_DIR "/engine/clean-tiny.pth");
const QString restoreformer_weights = QStringLiteral(QUORVEL_TEST_DATA_DIR "/engine/restoreformer-tiny.pth");
const QString detector_weights = QStringLiteral(QUORVEL_TEST_DATA_DIR "/engine/detector/det-tiny.pth");
const QString parser_weights = QStringLiteral(QUORVEL_TEST_DATA_DIR "/engine/parse-tiny.pth");
// A photograph on which that detector finds faces.
const QString detector_photo = QStringLiteral(QUORVEL_TEST_DATA_DIR "/engine/detector/photo.png");
const QString scale_refusal = QStringLiteral("Error|Escala incorrecta, debe ser un número entre 2 y 4");
const QSize input_size(64, 48);
constexpr int job_timeout_ms = 120'000;

// Mean absolute difference per channel between a picture and `other` brought to its size.
double mean_difference(const QImage& picture, const QImage& other)
{
    const QImage a = picture.convertToFormat(QImage::Format_RGB32);
    const QImage b = other.scaled(a.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                         .convertToFormat(QImage::Format_RGB32);
    double sum = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
        }
    }
    return sum / (3.0 * a.width() * a.height());
}

} // namespace

class TestFaceRestoration : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void refused_scale_data();
    void refused_scale();
    void accepted_scale_starts_a_job_data();
    void accepted_scale_starts_a_job();
    void end_to_end_data();
    void end_to_end();
    void unreadable_input_produces_nothing_and_keeps_the_window_usable();
    void weights_that_are_not_a_checkpoint_start_no_job();
    void refused_weights_placed_by_hand_are_kept();
    void weights_that_are_not_a_regular_file_start_no_job_data();
    void weights_that_are_not_a_regular_file_start_no_job();
    void leftover_staging_folder_is_removed_data();
    void helpers_are_downloaded_once_after_the_scale_check();
    void refused_helper_is_removed_only_when_just_downloaded_data();
    void refused_helper_is_removed_only_when_just_downloaded();
    void failed_helper_download_starts_no_job();
    void faces_are_restored_as_the_engine_alone_restores_them();
    void leftover_staging_folder_is_removed();
    void closing_the_window_stops_a_face_job();

    void job_steps_in_order_data();
    void job_steps_in_order();
    void engine_refuses_weights_that_are_not_a_checkpoint();

private:
    QString picture(const QString& name);

    // What the local server serves for a model: the narrow network of its architecture.
    QByteArray weights_bytes(const GfpganModel& model) const
    {
        return model.arch == QStringLiteral("clean") ? clean_bytes : restoreformer_bytes;
    }

    // The helper files' download paths, detector first.
    QStringList helper_paths() const
    {
        QStringList paths;
        for (const FaceHelperFile& helper : ModelCatalogue::face_helper_files())
            paths << helper.download_path;
        return paths;
    }

    QByteArray clean_bytes;
    QByteArray restoreformer_bytes;
    QByteArray detector_bytes;
    QByteArray parser_bytes;
    std::unique_ptr<WorkingDirFixture> workdir;
    std::unique_ptr<LocalHttpServer> server;
    std::unique_ptr<RealESRGANApp> window;
};

void TestFaceRestoration::initTestCase()
{
    // The tests don't live beside the engine's and the download's modules.
    ModuleLoader::add_search_folder(QStringLiteral(QUORVEL_MODULE_DIR));
    clean_bytes = contents(clean_weights);
    restoreformer_bytes = contents(restoreformer_weights);
    detector_bytes = contents(detector_weights);
    parser_bytes = contents(parser_weights);
    QVERIFY(!clean_bytes.isEmpty());
    QVERIFY(!restoreformer_bytes.isEmpty());
    QVERIFY(!detector_bytes.isEmpty());
    QVERIFY(!parser_bytes.isEmpty());
}

void TestFaceRestoration::init()
{
    workdir = std::make_unique<WorkingDirFixture>();
    server = std::make_unique<LocalHttpServer>();
    QVERIFY(server->listen());
    for (const GfpganModel& model : ModelCatalogue::gfpgan_models())
        server->serve(model.download_path, weights_bytes(model));
    server->serve(helper_paths().at(0), detector_bytes);
    server->serve(helper_paths().at(1), parser_bytes);
    qputenv(weights_base_url_variable, server->base_url().toLatin1());

    window = std::make_unique<RealESRGANApp>();
    window->show();
    window->selected_file = picture(QStringLiteral("entrada.png"));
}

void TestFaceRestoration::cleanup()
{
    window.reset();
    qunsetenv(weights_base_url_variable);
    server.reset();
    workdir.reset();
}

QString TestFaceRestoration::picture(const QString& name)
{
    const QString path = QDir::toNativeSeparators(workdir->file(name));
    if (!Pictures::gradient(input_size.width(), input_size.height()).save(path))
        qFatal("cannot write test picture");
    return path;
}

#define WAIT_FOR_JOB_END()                                                                                    \
    QTRY_VERIFY_WITH_TIMEOUT(window->enhance_thread == nullptr && window->enhance_button->isEnabled(),       \
                             job_timeout_ms)

void TestFaceRestoration::refused_scale_data()
{
    QTest::addColumn<QString>("scale_text");
    QTest::newRow("above 4") << QStringLiteral("5");
    QTest::newRow("below 2") << QStringLiteral("1");
    QTest::newRow("empty") << QString();
    QTest::newRow("fraction") << QStringLiteral("2.5");
    QTest::newRow("two numbers") << QStringLiteral("2 3");
    QTest::newRow("letters") << QStringLiteral("abc");
}

void TestFaceRestoration::refused_scale()
{
    QFETCH(QString, scale_text);
    window->scale_input->setText(scale_text);

    ModalWatcher watcher;
    window->enhance_button->click();

    QCOMPARE(watcher.seen, QStringList{scale_refusal});
    QVERIFY(window->enhance_thread == nullptr);
    QVERIFY(window->enhance_button->isEnabled());
    QCOMPARE(window->scale_input->text(), scale_text);
    // The weights come first, so they are in place even though the request went no further.
    const GfpganModel& model = ModelCatalogue::gfpgan_models().first();
    QCOMPARE(window->model_selector->currentText(), model.name);
    QCOMPARE(server->requested_paths, QStringList{model.download_path});
    QCOMPARE(contents(workdir->file(model.weights_file())), weights_bytes(model));
    QCOMPARE(entries_of(workdir->file(QStringLiteral("output"))), QStringList());
}

void TestFaceRestoration::accepted_scale_starts_a_job_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("scale_text");
    QTest::addColumn<int>("upscale");
    QTest::addColumn<QString>("arch");

    const QString clean = QStringLiteral("clean");
    QTest::newRow("GFPGANCleanv1-NoCE-C2, ' 3 '")
        << QStringLiteral("GFPGANCleanv1-NoCE-C2") << QStringLiteral(" 3 ") << 3 << clean;
    QTest::newRow("GFPGANCleanv1-NoCE-C2, 4") << QStringLiteral("GFPGANCleanv1-NoCE-C2") << QStringLiteral("4") << 4
                                             << clean;
    QTest::newRow("GFPGANv1.3, ' 3 '") << QStringLiteral("GFPGANv1.3") << QStringLiteral(" 3 ") << 3 << clean;
    QTest::newRow("GFPGANv1.3, 4") << QStringLiteral("GFPGANv1.3") << QStringLiteral("4") << 4 << clean;
    QTest::newRow("GFPGANv1.4, ' 3 '") << QStringLiteral("GFPGANv1.4") << QStringLiteral(" 3 ") << 3 << clean;
    QTest::newRow("GFPGANv1.4, 4") << QStringLiteral("GFPGANv1.4") << QStringLiteral("4") << 4 << clean;
    QTest::newRow("RestoreFormer, ' 3 '") << QStringLiteral("RestoreFormer") << QStringLiteral(" 3 ") << 3
                                          << QStringLiteral("RestoreFormer");
    QTest::newRow("RestoreFormer, 4") << QStringLiteral("RestoreFormer") << QStringLiteral("4") << 4
                                      << QStringLiteral("RestoreFormer");
}

void TestFaceRestoration::accepted_scale_starts_a_job()
{
    QFETCH(QString, model);
    QFETCH(QString, scale_text);
    QFETCH(int, upscale);
    QFETCH(QString, arch);

    window->model_selector->setCurrentText(model);
    QCOMPARE(window->model_selector->currentText(), model);
    window->scale_input->setText(scale_text);

    ModalWatcher watcher;
    window->enhance_button->click();

    // No event has been handled since the click, so the job can't have been cleared away yet.
    auto* job = qobject_cast<EnhanceThread*>(window->enhance_thread);
    QVERIFY(job);
    QVERIFY(!window->enhance_button->isEnabled());
    const GfpganOptions options = job->gfpgan_options;
    const QString input = job->input_file_path;
    const QString output = job->output_file_path;

    QCOMPARE(options.upscale, upscale);
    QCOMPARE(options.model_path, model + QStringLiteral(".pth"));
    QCOMPARE(options.arch, arch);
    QCOMPARE(options.channel_multiplier, 2);
    QCOMPARE(options.only_center_face, false);
    QCOMPARE(options.aligned, false);
    QCOMPARE(input, window->selected_file);
    QVERIFY2(QRegularExpression(QStringLiteral("^output[/\\\\]enhanced_[0-9]{20}\\.jpg$")).match(output).hasMatch(),
             qPrintable(output));
    QCOMPARE(contents(workdir->file(options.model_path)), weights_bytes(*ModelCatalogue::find_gfpgan_model(model)));
    QCOMPARE(window->scale_input->text(), scale_text);

    WAIT_FOR_JOB_END();
    QCOMPARE(watcher.seen, QStringList());
    QCOMPARE(QImage(workdir->file(output)).size(), input_size * upscale);
}

void TestFaceRestoration::end_to_end_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<int>("scale");
    QTest::addColumn<QString>("input"); // empty: the one init() chose
    QTest::newRow("jpg, 2") << QStringLiteral("jpg") << 2 << QString();
    QTest::newRow("png, 3") << QStringLiteral("png") << 3 << QString();
    // Beyond any one code page, so a path that goes through a narrow one is caught.
    QTest::newRow("webp, 2, accented folder")
        << QStringLiteral("webp") << 2 << QStringLiteral("fotos cañón 写真/señora.png");
}

void TestFaceRestoration::end_to_end()
{
    QFETCH(QString, format);
    QFETCH(int, scale);
    QFETCH(QString, input);
    if (!input.isEmpty()) {
        QVERIFY(QDir().mkpath(QFileInfo(input).path()));
        window->selected_file = picture(input);
    }
    window->format_selector->setCurrentText(format);
    window->scale_input->setText(QString::number(scale));

    ModalWatcher watcher;
    StdoutCapture capture;
    window->enhance_button->click();
    QVERIFY(window->enhance_thread);
    // The job's progress reaches the bar as queued calls, none of them handled before this spy exists.
    QSignalSpy progress(window->progress_bar, &QProgressBar::valueChanged);
    WAIT_FOR_JOB_END();
    // The result is shown by a queued call that may come after the job's end.
    QTRY_VERIFY_WITH_TIMEOUT(capture.lines().size() >= 2, job_timeout_ms);

    const QStringList results = entries_of(workdir->file(QStringLiteral("output")));
    QCOMPARE(results.size(), 1);
    QVERIFY2(QRegularExpression(QStringLiteral("^enhanced_[0-9]{20}\\.%1$").arg(format))
                 .match(results.first())
                 .hasMatch(),
             qPrintable(results.first()));
    const QImage result(workdir->file(QStringLiteral("output/") + results.first()));
    QCOMPARE(result.size(), input_size * scale);
    // An enlargement of the input: brought back to its size, it looks like the input.
    const double difference = mean_difference(QImage(window->selected_file), result);
    QVERIFY2(difference < 8.0, qPrintable(QString::number(difference)));

    QCOMPARE(window->enhanced_image_label->stored_pixmap().size(), input_size * scale);
    QCOMPARE(window->original_image_label->stored_pixmap().size(), input_size);
    QCOMPARE(capture.lines(), (QStringList{"Acabo de escribir la imagen", "se ha hecho el enhance"}));
    QCOMPARE(values_of(progress), (QList<int>{25, 75, 100}));
    QCOMPARE(watcher.seen, QStringList());
}

void TestFaceRestoration::unreadable_input_produces_nothing_and_keeps_the_window_usable()
{
    const QString fake = QDir::toNativeSeparators(workdir->file(QStringLiteral("no_es_imagen.png")));
    {
        QFile file(fake);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("this is text, not a picture\n");
    }
    window->selected_file = fake;

    ModalWatcher watcher;
    StdoutCapture capture;
    window->enhance_button->click();
    QVERIFY(window->enhance_thread);
    QSignalSpy progress(window->progress_bar, &QProgressBar::valueChanged);
    // The job's end is handled after every call it queued before ending (they are handled in order).
    WAIT_FOR_JOB_END();

    QCOMPARE(values_of(progress), QList<int>());
    QCOMPARE(entries_of(workdir->file(QStringLiteral("output"))), QStringList());
    QCOMPARE(capture.text(), QString());
    QCOMPARE(watcher.seen, QStringList());
    QVERIFY(window->enhanced_image_label->stored_pixmap().isNull());

    // The next request works.
    window->selected_file = picture(QStringLiteral("otra.png"));
    window->enhance_button->click();
    QVERIFY(window->enhance_thread);
    WAIT_FOR_JOB_END();
    QTRY_COMPARE_WITH_TIMEOUT(window->enhanced_image_label->stored_pixmap().size(), input_size * 2, job_timeout_ms);
    QCOMPARE(entries_of(workdir->file(QStringLiteral("output"))).size(), 1);
    QCOMPARE(watcher.seen, QStringList());
}

void TestFaceRestoration::weights_that_are_not_a_checkpoint_start_no_job()
{
    const GfpganModel& model = ModelCatalogue::gfpgan_models().first();
    const QByteArray html = "<!DOCTYPE html><html><body>Sign in to continue</body></html>\n";
    server->serve(model.download_path, html, "text/html");

    ModalWatcher watcher;
    window->enhance_button->click();
    QVERIFY(window->enhance_thread == nullptr);
    QVERIFY(window->enhance_button->isEnabled());
    QCOMPARE(server->requested_paths, QStringList{model.download_path} + helper_paths());
    QCOMPARE(watcher.seen, QStringList());
    QCOMPARE(entries_of(workdir->file(QStringLiteral("output"))), QStringList());
    // The engine refused what arrived; it is not kept, so the next request downloads it again. The
    // helpers it did not refuse stay.
    QVERIFY(!QFileInfo::exists(workdir->file(model.weights_file())));
    for (const FaceHelperFile& helper : ModelCatalogue::face_helper_files())
        QVERIFY(QFileInfo::exists(workdir->file(helper.file_name)));
    window->enhance_button->click();
    QCOMPARE(server->requested_paths, QStringList{model.download_path} + helper_paths() + QStringList{model.download_path});
    QVERIFY(window->enhance_thread == nullptr);
}

void TestFaceRestoration::refused_weights_placed_by_hand_are_kept()
{
    const GfpganModel& model = ModelCatalogue::gfpgan_models().first();
    {
        QFile file(workdir->file(model.weights_file()));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("my own file");
    }
    ModalWatcher watcher;
    window->enhance_button->click();
    QVERIFY(window->enhance_thread == nullptr);
    // Only the helpers, which were missing, are fetched.
    QCOMPARE(server->requested_paths, helper_paths());
    QCOMPARE(contents(workdir->file(model.weights_file())), QByteArray("my own file"));
    QCOMPARE(watcher.seen, QStringList());
}

void TestFaceRestoration::helpers_are_downloaded_once_after_the_scale_check()
{
    const GfpganModel& model = ModelCatalogue::gfpgan_models().first();
    ModalWatcher watcher;
    // A refused scale stops the request before the engine is built: no helper is fetched.
    window->scale_input->setText(QStringLiteral("7"));
    window->enhance_button->click();
    QCOMPARE(server->requested_paths, QStringList{model.download_path});

    window->scale_input->setText(QStringLiteral("2"));
    window->progress_bar->reset();
    QSignalSpy bar(window->progress_bar, &QProgressBar::valueChanged);
    window->enhance_button->click();
    QVERIFY(window->enhance_thread);
    QCOMPARE(server->requested_paths, QStringList{model.download_path} + helper_paths());
    // Their progress went to the bar.
    QVERIFY(values_of(bar).contains(100));
    QCOMPARE(contents(workdir->file(QStringLiteral("detection_Resnet50_Final.pth"))), detector_bytes);
    QCOMPARE(contents(workdir->file(QStringLiteral("parsing_parsenet.pth"))), parser_bytes);
    WAIT_FOR_JOB_END();

    // Every model shares them: another model fetches only its own file.
    const GfpganModel& other = ModelCatalogue::gfpgan_models().last();
    window->model_selector->setCurrentText(other.name);
    window->enhance_button->click();
    QVERIFY(window->enhance_thread);
    WAIT_FOR_JOB_END();
    QCOMPARE(server->requested_paths, QStringList{model.download_path} + helper_paths() +
                                          QStringList{other.download_path});
    QCOMPARE(watcher.seen, (QStringList{scale_refusal}));
}

void TestFaceRestoration::refused_helper_is_removed_only_when_just_downloaded_data()
{
    QTest::addColumn<int>("helper");
    QTest::addColumn<bool>("placed_by_hand");
    QTest::newRow("detector downloaded") << 0 << false;
    QTest::newRow("parser downloaded") << 1 << false;
    QTest::newRow("detector placed by hand") << 0 << true;
    QTest::newRow("parser placed by hand") << 1 << true;
}

void TestFaceRestoration::refused_helper_is_removed_only_when_just_downloaded()
{
    QFETCH(int, helper);
    QFETCH(bool, placed_by_hand);
    const FaceHelperFile& refused = ModelCatalogue::face_helper_files().at(helper);
    const FaceHelperFile& other = ModelCatalogue::face_helper_files().at(1 - helper);
    const QByteArray html = "<!DOCTYPE html><html><body>Rate limit exceeded</body></html>\n";
    if (placed_by_hand) {
        QFile file(workdir->file(refused.file_name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(html);
    } else {
        server->serve(refused.download_path, html, "text/html");
    }
    StdoutCapture capture;
    ModalWatcher watcher;
    window->enhance_button->click();
    QVERIFY(window->enhance_thread == nullptr);
    QVERIFY(window->enhance_button->isEnabled());
    QCOMPARE(watcher.seen, QStringList());
    QCOMPARE(entries_of(workdir->file(QStringLiteral("output"))), QStringList());
    // The refused file goes only if this request brought it; the model and the other helper stay.
    QCOMPARE(QFileInfo::exists(workdir->file(refused.file_name)), placed_by_hand);
    QVERIFY(QFileInfo::exists(workdir->file(other.file_name)));
    QVERIFY(QFileInfo::exists(workdir->file(ModelCatalogue::gfpgan_models().first().weights_file())));

    // The next request fetches again only what was removed.
    const int before = int(server->requested_paths.size());
    window->enhance_button->click();
    QCOMPARE(server->requested_paths.mid(before),
             placed_by_hand ? QStringList() : QStringList{refused.download_path});
}

void TestFaceRestoration::failed_helper_download_starts_no_job()
{
    const FaceHelperFile& parser = ModelCatalogue::face_helper_files().at(1);
    server.reset();
    server = std::make_unique<LocalHttpServer>();
    QVERIFY(server->listen());
    for (const GfpganModel& model : ModelCatalogue::gfpgan_models())
        server->serve(model.download_path, weights_bytes(model));
    server->serve(helper_paths().at(0), detector_bytes); // the parser is not served: 404
    qputenv(weights_base_url_variable, server->base_url().toLatin1());
    window->progress_bar->setValue(40);

    ModalWatcher watcher;
    window->enhance_button->click();
    QVERIFY(window->enhance_thread == nullptr);
    QVERIFY(window->enhance_button->isEnabled());
    QCOMPARE(watcher.seen, QStringList());
    QCOMPARE(server->requested_paths.last(), parser.download_path);
    QVERIFY(!QFileInfo::exists(workdir->file(parser.file_name)));
    QCOMPARE(entries_of(workdir->file(QStringLiteral("."))).filter(QStringLiteral("parsing")), QStringList());
    QCOMPARE(window->progress_bar->value(), 40);
}

void TestFaceRestoration::faces_are_restored_as_the_engine_alone_restores_them()
{
    // The part of the photograph with three of its faces: enough to paste, quick under emulation too.
    window->selected_file = QDir::toNativeSeparators(workdir->file(QStringLiteral("retrato.png")));
    QVERIFY(QImage(detector_photo).copy(90, 20, 120, 60).save(window->selected_file));
    window->format_selector->setCurrentText(QStringLiteral("png"));
    window->scale_input->setText(QStringLiteral("2"));
    window->enhance_button->click();
    QVERIFY(window->enhance_thread);
    WAIT_FOR_JOB_END();
    const QStringList results = entries_of(workdir->file(QStringLiteral("output")));
    QCOMPARE(results.size(), 1);

    // quorvel-faces with the files the window downloaded gives the very same picture.
    const QString alone = workdir->file(QStringLiteral("alone.png"));
    QProcess faces;
    faces.start(QStringLiteral(QUORVEL_FACES_PROGRAM),
                {"-i", window->selected_file, "-o", alone, "-m",
                 workdir->file(ModelCatalogue::gfpgan_models().first().weights_file()), "-s", "2"});
    QVERIFY(faces.waitForFinished(job_timeout_ms));
    QCOMPARE(faces.exitCode(), 0);
    const QImage ours(workdir->file(QStringLiteral("output/") + results.first()));
    const QImage expected(alone);
    QCOMPARE(ours.size(), QImage(window->selected_file).size() * 2);
    QCOMPARE(ours.convertToFormat(QImage::Format_RGB32), expected.convertToFormat(QImage::Format_RGB32));
    // And faces were pasted: it is no plain enlargement.
    const QImage plain = QImage(window->selected_file).scaled(ours.size(), Qt::IgnoreAspectRatio,
                                                              Qt::SmoothTransformation);
    QVERIFY(mean_difference(ours, plain) > 0.5);
}

void TestFaceRestoration::weights_that_are_not_a_regular_file_start_no_job_data()
{
    QTest::addColumn<QString>("kind");
#ifndef Q_OS_WIN
    // Opening it would wait for a writer that never comes.
    QTest::newRow("named pipe") << QStringLiteral("pipe");
#endif
    QTest::newRow("folder") << QStringLiteral("folder");
}

void TestFaceRestoration::weights_that_are_not_a_regular_file_start_no_job()
{
    QFETCH(QString, kind);
    const GfpganModel& model = ModelCatalogue::gfpgan_models().first();
    const QString weights = workdir->file(model.weights_file());
#ifndef Q_OS_WIN
    if (kind == QStringLiteral("pipe"))
        QCOMPARE(mkfifo(QFile::encodeName(weights).constData(), 0600), 0);
#endif
    if (kind == QStringLiteral("folder"))
        QVERIFY(QDir().mkpath(weights));

    ModalWatcher watcher;
    StdoutCapture errors(StdoutCapture::Stream::standard_error);
    window->enhance_button->click();
    QVERIFY(window->enhance_thread == nullptr);
    QVERIFY(window->enhance_button->isEnabled());
    QCOMPARE(errors.lines(),
             QStringList{QStringLiteral("face restoration request failed: the weights %1 are not "
                                        "a regular file")
                             .arg(model.weights_file())});
    QCOMPARE(watcher.seen, QStringList());
    // The weights are not fetched again over what is there; only the missing helpers were.
    QCOMPARE(server->requested_paths, helper_paths());
    // What the user put there stays.
    QVERIFY(QFileInfo::exists(weights));
}

void TestFaceRestoration::leftover_staging_folder_is_removed_data()
{
    QTest::addColumn<QString>("photos"); // empty: "tmp_img" is a folder; else it is a link to this folder
    QTest::newRow("folder") << QString();
    QTest::newRow("link to a folder of photos") << QStringLiteral("fotos");
}

void TestFaceRestoration::leftover_staging_folder_is_removed()
{
    QFETCH(QString, photos);
    const QString staging = photos.isEmpty() ? QStringLiteral("tmp_img") : photos;
    QVERIFY(QDir().mkpath(staging + QStringLiteral("/nested")));
    {
        QFile file(staging + QStringLiteral("/nested/temp_1.jpg"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("left over");
    }
    if (!photos.isEmpty() &&
        !FolderLinks::make(FolderLinks::Kind::symbolic, photos, QStringLiteral("tmp_img")))
        QSKIP("this system makes no symbolic link here");

    window->enhance_button->click();
    QVERIFY(window->enhance_thread);
    WAIT_FOR_JOB_END();
    if (photos.isEmpty() || !FolderLinks::folder_links_stay()) {
        QVERIFY(!QFileInfo::exists(workdir->file(QStringLiteral("tmp_img"))));
        QVERIFY(!FolderLinks::is_link(workdir->file(QStringLiteral("tmp_img"))));
    }
    QCOMPARE(entries_of(workdir->file(QStringLiteral("output"))).size(), 1);
    // The link went, not what it led to.
    if (!photos.isEmpty())
        QCOMPARE(contents(photos + QStringLiteral("/nested/temp_1.jpg")), QByteArray("left over"));
}

void TestFaceRestoration::closing_the_window_stops_a_face_job()
{
    // Nine copies of a photograph with many faces: long enough a job that the close lands while the
    // networks run.
    const QImage photo(detector_photo);
    QVERIFY(!photo.isNull());
    QImage crowd(photo.width() * 3, photo.height() * 3, QImage::Format_RGB32);
    {
        QPainter painter(&crowd);
        for (int row = 0; row < 3; ++row)
            for (int column = 0; column < 3; ++column)
                painter.drawImage(column * photo.width(), row * photo.height(), photo);
    }
    window->selected_file = QDir::toNativeSeparators(workdir->file(QStringLiteral("multitud.png")));
    QVERIFY(crowd.save(window->selected_file));
    window->model_selector->setCurrentText(QStringLiteral("RestoreFormer"));

    window->enhance_button->click();
    QVERIFY(window->enhance_thread);
    QTRY_COMPARE_WITH_TIMEOUT(window->progress_bar->value(), 25, job_timeout_ms);

    QElapsedTimer closing;
    closing.start();
    window->close();
    qInfo("the window closed %lld ms after it was asked to", closing.elapsed());

    QVERIFY(window->enhance_thread == nullptr);
    QCOMPARE(window->progress_bar->value(), 25);
    QCOMPARE(entries_of(workdir->file(QStringLiteral("output"))), QStringList());
}

void TestFaceRestoration::job_steps_in_order_data()
{
    QTest::addColumn<bool>("readable");
    QTest::addColumn<QString>("output");  // relative to the working folder
    QTest::addColumn<QString>("blocker"); // made before the run: "file" or "nothing" at the output's folder
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("error"); // what standard error says after "... failed: "
    // Each step: percent, whether the result exists, whether the staging folder exists, at that moment.
    QTest::newRow("picture") << true << QStringLiteral("resultado.png") << QString()
                             << QStringList{"25 result:no staging:yes", "75 result:no staging:yes",
                                            "100 result:yes staging:no", "finished result:yes staging:no"}
                             << QString();
    QTest::newRow("unreadable input")
        << false << QStringLiteral("resultado.png") << QString() << QStringList()
        << QStringLiteral("the file is not a picture that can be decoded");
    // The result can't be written: a failed job, not a finished one with a missing file.
    const QStringList restored{"25 result:no staging:yes", "75 result:no staging:yes"};
    QTest::newRow("output folder removed")
        << true << QStringLiteral("output/resultado.png") << QStringLiteral("nothing") << restored
        << QStringLiteral("cannot write %1");
    QTest::newRow("output folder replaced by a file")
        << true << QStringLiteral("output/resultado.png") << QStringLiteral("file") << restored
        << QStringLiteral("cannot write %1");
}

void TestFaceRestoration::job_steps_in_order()
{
    QFETCH(bool, readable);
    QFETCH(QString, output);
    QFETCH(QString, blocker);
    QFETCH(QStringList, steps);
    QFETCH(QString, error);

    const QString weights = workdir->file(QStringLiteral("weights.pth"));
    QVERIFY(QFile::copy(clean_weights, weights));
    QString input = workdir->file(QStringLiteral("entrada.png"));
    if (!readable) {
        input = workdir->file(QStringLiteral("texto.png"));
        QFile file(input);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("plain text");
    }
    output = workdir->file(output);
    if (!blocker.isEmpty()) {
        // The window made "output" at its start; here it is gone, or a file has taken its place.
        QVERIFY(QDir().rmdir(workdir->file(QStringLiteral("output"))));
        if (blocker == QStringLiteral("file")) {
            QFile file(workdir->file(QStringLiteral("output")));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
    }
    QVERIFY(QDir().mkpath(QStringLiteral("tmp_img")));

    GfpganOptions options;
    options.model_path = weights;
    options.detector_path = detector_weights;
    options.parser_path = parser_weights;
    options.upscale = 3;
    options.arch = QStringLiteral("clean");
    options.channel_multiplier = 2;

    std::unique_ptr<EnhanceThread> job;
    try {
        job = std::make_unique<EnhanceThread>(input, output, options);
    } catch (const std::exception& construction_error) {
        QFAIL(construction_error.what());
    }
    QSignalSpy progress(job.get(), &EnhanceJob::progress_signal);
    QSignalSpy finished(job.get(), &EnhanceJob::finished_signal);
    QMutex mutex;
    QStringList seen;
    auto record = [&](const QString& step) {
        const QString state = QStringLiteral("%1 result:%2 staging:%3")
                                  .arg(step, QFileInfo::exists(output) ? QStringLiteral("yes") : QStringLiteral("no"),
                                       QFileInfo::exists(workdir->file(QStringLiteral("tmp_img")))
                                           ? QStringLiteral("yes")
                                           : QStringLiteral("no"));
        QMutexLocker lock(&mutex);
        seen << state;
    };
    connect(job.get(), &EnhanceJob::progress_signal, job.get(), [&](int percent) { record(QString::number(percent)); },
            Qt::DirectConnection);
    connect(job.get(), &EnhanceJob::finished_signal, job.get(), [&] { record(QStringLiteral("finished")); },
            Qt::DirectConnection);

    StdoutCapture capture;
    StdoutCapture errors(StdoutCapture::Stream::standard_error);
    job->start();
    QVERIFY(job->wait(QDeadlineTimer(job_timeout_ms)));

    QCOMPARE(seen, steps);
    if (error.isEmpty()) {
        QCOMPARE(values_of(progress), (QList<int>{25, 75, 100}));
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.first().at(0).toString(), output);
        QCOMPARE(QImage(output).size(), input_size * 3);
        QCOMPARE(capture.lines(), QStringList{"Acabo de escribir la imagen"});
        QCOMPARE(errors.text(), QString());
    } else {
        QCOMPARE(finished.size(), 0);
        QVERIFY(!QFileInfo(output).isFile());
        // Nothing claims the picture was written.
        QCOMPARE(capture.text(), QString());
        QCOMPARE(
            errors.lines(),
            QStringList{QStringLiteral("face restoration of %1 failed: %2")
                            .arg(input, error.contains(QStringLiteral("%1")) ? error.arg(output) : error)});
    }
}

void TestFaceRestoration::engine_refuses_weights_that_are_not_a_checkpoint()
{
    const QString weights = workdir->file(QStringLiteral("pagina.pth"));
    {
        QFile file(weights);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("<html><body>Not Found</body></html>");
    }
    GfpganOptions options;
    options.model_path = weights;
    options.arch = QStringLiteral("clean");
    QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                             EnhanceThread(window->selected_file, workdir->file(QStringLiteral("r.png")), options));
}

QTEST_MAIN(TestFaceRestoration)
#include "test_face_restoration.moc"
