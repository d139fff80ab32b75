// Choosing the input (dialog, drag and drop), clearing, opening the output folder, showing a result.
#include "ModalWatcher.h"
#include "Pictures.h"
#include "StdoutCapture.h"
#include "WorkingDirFixture.h"
#include "app/ImageLabel.h"
#include "app/RealESRGANApp.h"
#include "core/ImageFiles.h"
#include "pipeline/UpscaleRequest.h"
#include "pipeline/WorkingDirectory.h"

#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QGraphicsScene>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QMimeData>
#include <QtTest>

#include <memory>
#include <stdexcept>

// Receives the addresses the program asks the desktop to open.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened << url; }
};

class TestInputAndResult : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void drag_acceptance_data();
    void drag_acceptance();
    void drop_sets_input_and_clears_result();
    void dialog_sets_input_and_keeps_result();
    void cancelled_dialog_changes_nothing();
    void clear_empties_both_views_and_keeps_the_input();
    void result_is_shown_beside_the_current_input();
    void missing_result_warns_and_keeps_the_right_view();
    void output_folder_opens_as_an_absolute_path();
    void result_over_the_allocation_limit_is_shown_reduced();
    void input_too_large_to_decode_is_refused_data();
    void input_too_large_to_decode_is_refused();
    void staging_refuses_a_picture_that_ends_early();

private:
    QString picture(const QString& name, QSize size = QSize(120, 80));
    static std::unique_ptr<QMimeData> mime_for(const QList<QUrl>& urls);

    std::unique_ptr<WorkingDirFixture> workdir;
    std::unique_ptr<RealESRGANApp> window;
};

void TestInputAndResult::init()
{
    workdir = std::make_unique<WorkingDirFixture>();
    window = std::make_unique<RealESRGANApp>();
    window->show();
}

void TestInputAndResult::cleanup()
{
    window.reset();
    workdir.reset();
}

QString TestInputAndResult::picture(const QString& name, QSize size)
{
    const QString path = QDir::toNativeSeparators(workdir->file(name));
    QDir().mkpath(QFileInfo(path).path());
    if (!Pictures::gradient(size.width(), size.height()).save(path))
        qFatal("cannot write test picture");
    return path;
}

std::unique_ptr<QMimeData> TestInputAndResult::mime_for(const QList<QUrl>& urls)
{
    auto mime = std::make_unique<QMimeData>();
    mime->setUrls(urls);
    return mime;
}

void TestInputAndResult::drag_acceptance_data()
{
    QTest::addColumn<QList<QUrl>>("urls");
    QTest::addColumn<bool>("accepted");

    auto local = [](const char* name) { return QUrl::fromLocalFile(QStringLiteral("/fotos/") + name); };
    QTest::newRow("one jpg") << QList<QUrl>{local("a.jpg")} << true;
    QTest::newRow("one png") << QList<QUrl>{local("a.png")} << true;
    QTest::newRow("one jpeg") << QList<QUrl>{local("a.jpeg")} << true;
    QTest::newRow("one bmp") << QList<QUrl>{local("a.bmp")} << true;
    QTest::newRow("JPEG in capitals") << QList<QUrl>{local("A.JPEG")} << true;
    QTest::newRow("accents and blanks") << QList<QUrl>{local("fotos cañón/niño.png")} << true;
    QTest::newRow("two files") << QList<QUrl>{local("a.jpg"), local("b.jpg")} << false;
    QTest::newRow("not a local file") << QList<QUrl>{QUrl("https://example.com/a.jpg")} << false;
    QTest::newRow("gif") << QList<QUrl>{local("a.gif")} << false;
    QTest::newRow("no extension") << QList<QUrl>{local("jpg")} << false;
    QTest::newRow("no urls") << QList<QUrl>{} << false;
}

void TestInputAndResult::drag_acceptance()
{
    QFETCH(QList<QUrl>, urls);
    QFETCH(bool, accepted);

    const auto mime = mime_for(urls);
    if (urls.isEmpty())
        mime->setText("just text");
    QDragEnterEvent event(QPoint(50, 50), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
    event.ignore();
    window->dragEnterEvent(&event);
    QCOMPARE(event.isAccepted(), accepted);
}

void TestInputAndResult::drop_sets_input_and_clears_result()
{
    const QString result = picture("result.png", QSize(200, 100));
    window->enhanced_image_label->set_image(result);
    QVERIFY(!window->enhanced_image_label->shown_pixmap().isNull());

    const QString dropped = picture("fotos cañón/niño.png");
    const auto mime = mime_for({QUrl::fromLocalFile(dropped)});
    QDropEvent event(QPointF(50, 50), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
    window->dropEvent(&event);

    QCOMPARE(window->selected_file, dropped);
    QCOMPARE(window->original_image_label->stored_pixmap().size(), QSize(120, 80));
    QVERIFY(window->enhanced_image_label->scene()->items().isEmpty());
}

void TestInputAndResult::dialog_sets_input_and_keeps_result()
{
    const QString result = picture("result.png", QSize(200, 100));
    window->enhanced_image_label->set_image(result);
    const QString chosen = picture("elegida.jpg", QSize(90, 60));

    ModalWatcher watcher;
    QString caption;
    QStringList filters;
    bool read_only = false;
    watcher.dialog_handler = [&](QDialog* dialog) {
        auto* file_dialog = qobject_cast<QFileDialog*>(dialog);
        QVERIFY(file_dialog);
        caption = file_dialog->windowTitle();
        filters = file_dialog->nameFilters();
        read_only = file_dialog->testOption(QFileDialog::ReadOnly);
        // Typed into the name field, as a user would: selectFile() waits for the folder to be read.
        auto* name_field = file_dialog->findChild<QLineEdit*>("fileNameEdit");
        QVERIFY(name_field);
        name_field->setText(chosen);
        static_cast<QDialog*>(file_dialog)->accept();
    };
    window->select_button->click();

    QCOMPARE(caption, QStringLiteral("Seleccione una imagen"));
    // Qt folds the double blank of the filter text when it splits the filters.
    QCOMPARE(filters, (QStringList{"Images (*.jpg *.png )", "All Files (*)"}));
    QVERIFY(read_only);
    QCOMPARE(window->selected_file, chosen);
    QCOMPARE(window->original_image_label->stored_pixmap().size(), QSize(90, 60));
    QCOMPARE(window->enhanced_image_label->stored_pixmap().size(), QSize(200, 100));
    QVERIFY(!window->enhanced_image_label->shown_pixmap().isNull());
}

void TestInputAndResult::cancelled_dialog_changes_nothing()
{
    window->selected_file = picture("antes.png");
    ModalWatcher watcher; // rejects the dialog
    window->select_button->click();
    QCOMPARE(window->selected_file, QDir::toNativeSeparators(workdir->file("antes.png")));
    QVERIFY(window->original_image_label->stored_pixmap().isNull());
}

void TestInputAndResult::clear_empties_both_views_and_keeps_the_input()
{
    const QString input = picture("entrada.png");
    window->selected_file = input;
    window->original_image_label->set_image(input);
    window->enhanced_image_label->set_image(input);

    window->clear_button->click();
    QVERIFY(window->original_image_label->scene()->items().isEmpty());
    QVERIFY(window->enhanced_image_label->scene()->items().isEmpty());
    QCOMPARE(window->selected_file, input);
    // The captions are widgets, not scene items: they stay.
    QVERIFY(window->original_image_label_label->isVisible());
    QVERIFY(window->enhanced_image_label_label->isVisible());
}

void TestInputAndResult::result_is_shown_beside_the_current_input()
{
    const QString worked_on = picture("primera.png", QSize(100, 100));
    window->selected_file = worked_on;
    window->original_image_label->set_image(worked_on);
    // Another file is chosen while the job runs: the result appears beside the new one.
    window->selected_file = picture("segunda.png", QSize(60, 30));
    const QString result = picture("output/output_4_x.png", QSize(400, 400));

    ModalWatcher watcher;
    StdoutCapture capture;
    window->show_enhanced_image(result);
    QCOMPARE(capture.lines(), QStringList{"se ha hecho el enhance"});
    QCOMPARE(watcher.seen, QStringList());
    QCOMPARE(window->original_image_label->stored_pixmap().size(), QSize(60, 30));
    QCOMPARE(window->enhanced_image_label->stored_pixmap().size(), QSize(400, 400));
}

void TestInputAndResult::missing_result_warns_and_keeps_the_right_view()
{
    const QString input = picture("entrada.png", QSize(80, 40));
    window->selected_file = input;
    const QString earlier = picture("output/anterior.png", QSize(50, 50));
    window->enhanced_image_label->set_image(earlier);
    const QImage shown_before = window->enhanced_image_label->shown_pixmap().toImage();

    ModalWatcher watcher;
    StdoutCapture capture;
    window->show_enhanced_image(QDir::toNativeSeparators(workdir->file("output/never_written.jpg")));
    QCOMPARE(watcher.seen, QStringList{"Advertencia|Lo mas probable es que la imagen si esté en la carpeta output"});
    QCOMPARE(capture.text(), QString());
    QCOMPARE(window->original_image_label->stored_pixmap().size(), QSize(80, 40));
    QCOMPARE(window->enhanced_image_label->shown_pixmap().toImage(), shown_before);
}

// Windows starts its file manager on the folder; elsewhere the desktop is asked to open it.
void TestInputAndResult::output_folder_opens_as_an_absolute_path()
{
    QStringList started;
    window->start_detached = [&started](const QString& program, const QStringList& arguments) {
        started << program << arguments;
    };
    UrlRecorder recorder;
    QDesktopServices::setUrlHandler("file", &recorder, "open");
    window->open_output_folder_button->click();
    QDesktopServices::unsetUrlHandler("file");

    const QString output = QFileInfo(workdir->file("output")).canonicalFilePath();
#ifdef Q_OS_WIN
    QCOMPARE(recorder.opened, QList<QUrl>());
    QCOMPARE(started.size(), 2);
    QCOMPARE(started.first(), QStringLiteral("explorer"));
    const QString folder = started.at(1);
    QVERIFY2(QDir::isAbsolutePath(folder) && folder == QDir::toNativeSeparators(folder), qPrintable(folder));
    QCOMPARE(QFileInfo(folder).canonicalFilePath(), output);
#else
    QCOMPARE(started, QStringList());
    QCOMPARE(recorder.opened.size(), 1);
    QCOMPARE(QFileInfo(recorder.opened.first().toLocalFile()).canonicalFilePath(), output);
#endif
}

// A result too large to hold at full size is still shown, at the largest size the view may hold.
void TestInputAndResult::result_over_the_allocation_limit_is_shown_reduced()
{
    const QString input = picture("entrada.png", QSize(80, 60));
    window->selected_file = input;
    const QString result = picture("output/output_4_x.png", QSize(1600, 1200)); // 7.3 MiB decoded
    QFile file(result);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray on_disk = file.readAll();
    file.close();
    window->enhanced_image_label->set_allocation_limit_mb(2);

    ModalWatcher watcher;
    StdoutCapture capture;
    window->show_enhanced_image(result);
    QCOMPARE(capture.lines(), QStringList{"se ha hecho el enhance"});
    QCOMPARE(watcher.seen, QStringList());
    const QSize held = window->enhanced_image_label->stored_pixmap().size();
    QVERIFY2(!held.isEmpty() && held.width() < 1600 && held.width() * 1200 == held.height() * 1600,
             qPrintable(QDebug::toString(held)));
    QVERIFY(!window->enhanced_image_label->shown_pixmap().isNull());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), on_disk);
}

// A picture file past the decoder's 32-bit length is refused before it is read, with a message that
// says why, by everything that reads a picture's bytes: here a small PNG followed by gigabytes of
// nothing (a sparse file, so the test writes almost nothing).
void TestInputAndResult::input_too_large_to_decode_is_refused_data()
{
    QTest::addColumn<qint64>("file_size");
    QTest::newRow("2 GiB and one byte") << (qint64(1) << 31) + 1;
    QTest::newRow("4 GiB and 607 bytes, which a 32-bit length reads as 607") << (qint64(1) << 32) + 607;
}

void TestInputAndResult::input_too_large_to_decode_is_refused()
{
    QFETCH(qint64, file_size);
    const QString huge = picture("enorme.png", QSize(64, 48));
    {
        QFile file(huge);
        QVERIFY(file.resize(file_size));
    }

    try {
        ImageFiles::read_bytes(huge);
        QFAIL("a picture past the decoder's limit was read");
    } catch (const std::runtime_error& error) {
        const QString message = QString::fromUtf8(error.what());
        QVERIFY2(message.contains(huge) && message.contains(QStringLiteral("GiB")), qPrintable(message));
    }
    QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                             UpscaleRequest::stage_as_jpeg(huge, QStringLiteral("tmp_img/temp_x.jpg")));
    QVERIFY(!QFileInfo::exists(folder_to_delete));

    // From the window: the upscale request stages the PNG as JPEG, is refused, and starts no job.
    window->selected_file = huge;
    window->use_realersGAN->setChecked(true);
    window->format_selector->setCurrentText(QStringLiteral("jpg"));
    ModalWatcher watcher;
    window->enhance_button->click();
    QVERIFY(window->enhance_thread == nullptr);
    QVERIFY(window->enhance_button->isEnabled());
    QVERIFY(!QFileInfo::exists(folder_to_delete));
    QCOMPARE(watcher.seen, QStringList());
}

// What goes to the upscaler is decoded with the same care as what the views show: a BMP (here under a PNG
// name) whose pixel data ends early is refused, not staged with whatever the memory held.
void TestInputAndResult::staging_refuses_a_picture_that_ends_early()
{
    QByteArray bmp;
    QBuffer buffer(&bmp);
    QVERIFY(buffer.open(QIODevice::WriteOnly));
    QVERIFY(Pictures::gradient(40, 30).save(&buffer, "BMP"));
    const QString path = QDir::toNativeSeparators(workdir->file(QStringLiteral("corta.png")));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bmp.chopped(bmp.size() / 3));
    file.close();

    QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                             UpscaleRequest::stage_as_jpeg(path, QStringLiteral("tmp_img/temp_x.jpg")));
    QVERIFY(!QFileInfo::exists(folder_to_delete));
}

QTEST_MAIN(TestInputAndResult)
#include "test_input_and_result.moc"
