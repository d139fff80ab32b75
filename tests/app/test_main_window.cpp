// Start-up of the program and the main window's controls, defaults and method check boxes.
#include "ModalWatcher.h"
#include "StdoutCapture.h"
#include "WorkingDirFixture.h"
#include "app/ImageLabel.h"
#include "app/RealESRGANApp.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>

#include <memory>

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void init() { workdir = std::make_unique<WorkingDirFixture>(); }
    void cleanup() { workdir.reset(); }

    void fresh_start_shows_every_default();
    void layout_rows_hold_the_controls_in_order();
    void start_up_prints_nothing_and_creates_output();
    void existing_output_folder_is_left_untouched();
    void blocked_output_folder_fails_construction();
    void program_start_up_data();
    void program_start_up();
    void checking_one_method_unchecks_the_other();
    void unchecking_the_only_method_leaves_neither();
    void enhance_without_a_file_warns_whatever_the_boxes_say_data();
    void enhance_without_a_file_warns_whatever_the_boxes_say();

private:
    std::unique_ptr<WorkingDirFixture> workdir;
};

void TestMainWindow::fresh_start_shows_every_default()
{
    RealESRGANApp window;
    QCOMPARE(window.windowTitle(), QStringLiteral("Quorvel App"));
    QCOMPARE(window.geometry(), QRect(100, 100, 800, 600));

    QCOMPARE(window.selected_file, QString());
    QCOMPARE(window.output_folder, QStringLiteral("output"));
    QVERIFY(window.enhance_thread == nullptr);

    QCOMPARE(window.select_button->text(), QStringLiteral("Selecciona una Image"));
    QCOMPARE(window.clear_button->text(), QStringLiteral("Limpiar Image"));
    QCOMPARE(window.open_output_folder_button->text(), QStringLiteral("Carpeta Salida"));
    QCOMPARE(window.enhance_button->text(), QStringLiteral("Mejorar!!"));

    auto items = [](QComboBox* box) {
        QStringList texts;
        for (int i = 0; i < box->count(); ++i)
            texts << box->itemText(i);
        return texts;
    };
    QCOMPARE(items(window.model_selector),
             (QStringList{"GFPGANCleanv1-NoCE-C2", "GFPGANv1.3", "GFPGANv1.4", "RestoreFormer"}));
    QCOMPARE(window.model_selector->currentText(), QStringLiteral("GFPGANCleanv1-NoCE-C2"));
    QCOMPARE(items(window.model_selector_enhance),
             (QStringList{"realesr-animevideov3", "realesrgan-x4plus", "realesrgan-x4plus-anime"}));
    QCOMPARE(window.model_selector_enhance->currentText(), QStringLiteral("realesrgan-x4plus"));
    QCOMPARE(items(window.format_selector), (QStringList{"jpg", "png", "webp"}));
    QCOMPARE(window.format_selector->currentText(), QStringLiteral("jpg"));
    for (QComboBox* box : {window.model_selector, window.model_selector_enhance, window.format_selector}) {
        QVERIFY(!box->isEditable());
        QCOMPARE(box->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
        QCOMPARE(box->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    }

    QCOMPARE(window.use_gfpgan->text(), QStringLiteral("GFPGAN"));
    QVERIFY(window.use_gfpgan->isChecked());
    QCOMPARE(window.use_realersGAN->text(), QStringLiteral("RealersGAN"));
    QVERIFY(!window.use_realersGAN->isChecked());

    QCOMPARE(window.format_label->text(), QStringLiteral("Formato:"));
    QCOMPARE(window.format_label->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(window.format_label->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(window.scale_label->text(), QStringLiteral("Escala:"));
    QCOMPARE(window.scale_input->text(), QStringLiteral("2"));
    QVERIFY(window.scale_input->validator() == nullptr);
    QCOMPARE(window.scale_input->inputMask(), QString());
    for (QWidget* widget : std::initializer_list<QWidget*>{window.scale_label, window.scale_input})
        QCOMPARE(widget->toolTip(), QStringLiteral("Escala solo funciona con realesr-animevideov3"));

    QCOMPARE(window.progress_bar->minimum(), 0);
    QCOMPARE(window.progress_bar->maximum(), 100);
    QCOMPARE(window.progress_bar->value(), -1); // no value set: the bar is empty
    QCOMPARE(window.progress_bar->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(window.progress_bar->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    QVERIFY(!window.credit_label->text().isEmpty());

    // Captions sit inside the views, at their top left; both views start empty.
    QCOMPARE(window.original_image_label_label->text(), QStringLiteral("Real"));
    QCOMPARE(window.enhanced_image_label_label->text(), QStringLiteral("Preview"));
    QCOMPARE(window.original_image_label_label->parentWidget(), window.original_image_label);
    QCOMPARE(window.enhanced_image_label_label->parentWidget(), window.enhanced_image_label);
    for (QLabel* caption : {window.original_image_label_label, window.enhanced_image_label_label}) {
        QCOMPARE(caption->pos(), QPoint(10, 10));
        QCOMPARE(caption->styleSheet(), QStringLiteral("background-color: white;"));
    }
    QVERIFY(window.original_image_label->shown_pixmap().isNull());
    QVERIFY(window.enhanced_image_label->shown_pixmap().isNull());

    // Drops land on the window, also when they arrive over a view.
    QVERIFY(window.acceptDrops());
    for (ImageLabel* view : {window.original_image_label, window.enhanced_image_label}) {
        QVERIFY(!view->acceptDrops());
        QVERIFY(!view->viewport()->acceptDrops());
    }
}

void TestMainWindow::layout_rows_hold_the_controls_in_order()
{
    RealESRGANApp window;
    auto* main_layout = qobject_cast<QVBoxLayout*>(window.centralWidget()->layout());
    QVERIFY(main_layout);
    QCOMPARE(main_layout->spacing(), 0);
    QCOMPARE(main_layout->contentsMargins(), QMargins(0, 0, 0, 0));
    QCOMPARE(main_layout->count(), 4);

    const QList<QList<QWidget*>> rows = {
        {window.select_button, window.clear_button, window.model_selector, window.use_gfpgan,
         window.model_selector_enhance, window.use_realersGAN, window.format_label, window.format_selector},
        {window.original_image_label, window.enhanced_image_label},
        {window.scale_label, window.scale_input, window.enhance_button, window.open_output_folder_button},
        {window.progress_bar, window.credit_label},
    };
    for (int row = 0; row < rows.size(); ++row) {
        auto* row_layout = qobject_cast<QHBoxLayout*>(main_layout->itemAt(row)->layout());
        QVERIFY(row_layout);
        QList<QWidget*> widgets;
        for (int i = 0; i < row_layout->count(); ++i)
            widgets << row_layout->itemAt(i)->widget();
        QCOMPARE(widgets, rows[row]);
    }
}

void TestMainWindow::start_up_prints_nothing_and_creates_output()
{
    StdoutCapture capture;
    {
        RealESRGANApp window;
        window.show();
        QCoreApplication::processEvents();
    }
    QCOMPARE(capture.text(), QString());
    QVERIFY(QFileInfo(workdir->file("output")).isDir());
}

void TestMainWindow::existing_output_folder_is_left_untouched()
{
    QVERIFY(QDir().mkdir("output"));
    QFile kept("output/earlier.jpg");
    QVERIFY(kept.open(QIODevice::WriteOnly));
    kept.write("earlier result");
    kept.close();

    RealESRGANApp window;
    QFile check("output/earlier.jpg");
    QVERIFY(check.open(QIODevice::ReadOnly));
    QCOMPARE(check.readAll(), QByteArray("earlier result"));
    QCOMPARE(QDir("output").entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{"earlier.jpg"});
}

void TestMainWindow::blocked_output_folder_fails_construction()
{
    QFile blocker("output");
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, RealESRGANApp());
}

// The program itself, started in a prepared working directory.
void TestMainWindow::program_start_up_data()
{
    QTest::addColumn<bool>("with_style_sheet");
    QTest::addColumn<bool>("output_blocked");
    QTest::addColumn<bool>("starts");

    QTest::newRow("empty style sheet starts") << true << false << true;
    QTest::newRow("missing style sheet") << false << false << false;
    QTest::newRow("output is a file") << true << true << false;
}

void TestMainWindow::program_start_up()
{
    QFETCH(bool, with_style_sheet);
    QFETCH(bool, output_blocked);
    QFETCH(bool, starts);

    if (with_style_sheet) {
        QFile css("styles.css");
        QVERIFY(css.open(QIODevice::WriteOnly));
    }
    if (output_blocked) {
        QFile blocker("output");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }

    QProcess program;
    program.setWorkingDirectory(workdir->path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(QUORVEL_EXECUTABLE), {});
    QVERIFY(program.waitForStarted());

    if (starts) {
        // The window is constructed once "output" exists; the program then keeps running until closed.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo("output").isDir(), 20000);
        QVERIFY(!program.waitForFinished(300));
        program.kill();
        program.waitForFinished();
        QCOMPARE(program.readAllStandardOutput(), QByteArray());
    } else {
        QVERIFY(program.waitForFinished(20000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QVERIFY(program.exitCode() != 0);
        QVERIFY(!program.readAllStandardError().trimmed().isEmpty());
        QCOMPARE(program.readAllStandardOutput(), QByteArray());
    }
}

void TestMainWindow::checking_one_method_unchecks_the_other()
{
    RealESRGANApp window;
    {
        StdoutCapture capture;
        window.use_realersGAN->setChecked(true);
        QCOMPARE(capture.lines(), (QStringList{"2", "0"}));
    }
    QVERIFY(window.use_realersGAN->isChecked());
    QVERIFY(!window.use_gfpgan->isChecked());
    {
        StdoutCapture capture;
        window.use_gfpgan->setChecked(true);
        QCOMPARE(capture.lines(), (QStringList{"2", "0"}));
    }
    QVERIFY(window.use_gfpgan->isChecked());
    QVERIFY(!window.use_realersGAN->isChecked());
}

void TestMainWindow::unchecking_the_only_method_leaves_neither()
{
    RealESRGANApp window;
    window.selected_file = "picture.png";
    ModalWatcher watcher;
    StdoutCapture capture;
    window.use_gfpgan->setChecked(false);
    QCOMPARE(capture.lines(), QStringList{"0"});
    QVERIFY(!window.use_gfpgan->isChecked() && !window.use_realersGAN->isChecked());

    window.enhance_button->click();
    QCoreApplication::processEvents();
    QVERIFY(window.enhance_thread == nullptr);
    QCOMPARE(watcher.seen, QStringList());
    QCOMPARE(capture.lines(), QStringList{"0"});
}

void TestMainWindow::enhance_without_a_file_warns_whatever_the_boxes_say_data()
{
    QTest::addColumn<bool>("realersgan");
    QTest::addColumn<bool>("gfpgan");
    QTest::newRow("GFPGAN") << false << true;
    QTest::newRow("RealersGAN") << true << false;
    QTest::newRow("neither") << false << false;
}

void TestMainWindow::enhance_without_a_file_warns_whatever_the_boxes_say()
{
    QFETCH(bool, realersgan);
    QFETCH(bool, gfpgan);
    RealESRGANApp window;
    window.use_realersGAN->setChecked(realersgan);
    window.use_gfpgan->setChecked(gfpgan);

    ModalWatcher watcher;
    window.enhance_button->click();
    QCOMPARE(watcher.seen, QStringList{"Error|No image selected"});
    QVERIFY(window.enhance_thread == nullptr);
    QVERIFY(!QFileInfo::exists("GFPGANCleanv1-NoCE-C2.pth"));
}

QTEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
