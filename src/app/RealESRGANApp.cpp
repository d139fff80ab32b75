#include "RealESRGANApp.h"

#include "ImageLabel.h"
#include "core/Console.h"
#include "core/FileDisposal.h"
#include "pipeline/EnhanceNaming.h"
#include "pipeline/EnhanceThread.h"
#include "pipeline/EnhanceThread_Upscale.h"
#include "pipeline/FaceEngineLoader.h"
#include "pipeline/ModelCatalogue.h"
#include "pipeline/ScaleRules.h"
#include "pipeline/UpscaleRequest.h"
#include "pipeline/WeightsDownload.h"
#include "pipeline/WorkingDirectory.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QUrl>
#include <QVBoxLayout>

#include <exception>
#include <stdexcept>

namespace {

const QString scale_tool_tip = QStringLiteral("Escala solo funciona con realesr-animevideov3");

template <typename Widget>
Widget* named(Widget* widget, const char* name)
{
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

bool is_droppable_picture(const QMimeData* mime)
{
    if (!mime->hasUrls() || mime->urls().size() != 1)
        return false;
    const QUrl url = mime->urls().first();
    if (!url.isLocalFile())
        return false;
    const QString path = url.toLocalFile().toLower();
    for (const char* extension : {".jpg", ".png", ".jpeg", ".bmp"}) {
        if (path.endsWith(QLatin1String(extension)))
            return true;
    }
    return false;
}

} // namespace

RealESRGANApp::RealESRGANApp()
{
    setWindowTitle(QStringLiteral("Quorvel App"));
    setGeometry(100, 100, 800, 600);
    // The controls are made inside the central widget, which is in place first: a widget that changes
    // parents under a style sheet is restyled each time.
    auto* container = named(new QWidget(this), "central_container");
    setCentralWidget(container);
    _build_controls(container);
    _build_layout(container);
    setAcceptDrops(true);

    selected_file = QString();
    output_folder = default_output_folder;
    start_detached = [](const QString& program, const QStringList& arguments) {
        QProcess::startDetached(program, arguments);
    };
    if (!QDir().mkpath(output_folder))
        throw std::runtime_error("cannot create the folder " + output_folder.toStdString());
}

RealESRGANApp::~RealESRGANApp()
{
    _stop_running_job();
}

void RealESRGANApp::_build_controls(QWidget* container)
{
    original_image_label = named(new ImageLabel(container), "original_image_label");
    enhanced_image_label = named(new ImageLabel(container), "enhanced_image_label");

    select_button = named(new QPushButton(QStringLiteral("Selecciona una Image"), container), "select_button");
    connect(select_button, &QPushButton::clicked, this, &RealESRGANApp::select_file);
    clear_button = named(new QPushButton(QStringLiteral("Limpiar Image"), container), "clear_button");
    connect(clear_button, &QPushButton::clicked, this, &RealESRGANApp::clear_image_label);

    model_selector = named(new QComboBox(container), "model_selector");
    for (const GfpganModel& model : ModelCatalogue::gfpgan_models())
        model_selector->addItem(model.name);
    model_selector->setCurrentIndex(0);
    model_selector->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    model_selector_enhance = named(new QComboBox(container), "model_selector_enhance");
    model_selector_enhance->addItems(ModelCatalogue::upscaler_models());
    model_selector_enhance->setCurrentIndex(1);
    model_selector_enhance->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    use_realersGAN = named(new QCheckBox(QStringLiteral("RealersGAN"), container), "use_realersGAN");
    use_gfpgan = named(new QCheckBox(QStringLiteral("GFPGAN"), container), "use_gfpgan");
    use_gfpgan->setChecked(true);
    // Connected only after the initial check, so that start-up reaches no handler and prints nothing.
    connect(use_realersGAN, &QCheckBox::stateChanged, this, &RealESRGANApp::realersgan_changed);
    connect(use_gfpgan, &QCheckBox::stateChanged, this, &RealESRGANApp::gfgan_changed);

    format_label = named(new QLabel(QStringLiteral("Formato:"), container), "format_label");
    format_label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    format_selector = named(new QComboBox(container), "format_selector");
    format_selector->addItems({QStringLiteral("jpg"), QStringLiteral("png"), QStringLiteral("webp")});
    format_selector->setCurrentIndex(0);
    format_selector->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    scale_label = named(new QLabel(QStringLiteral("Escala:"), container), "scale_label");
    scale_label->setToolTip(scale_tool_tip);
    scale_input = named(new QLineEdit(QStringLiteral("2"), container), "scale_input");
    scale_input->setToolTip(scale_tool_tip);

    open_output_folder_button =
        named(new QPushButton(QStringLiteral("Carpeta Salida"), container), "open_output_folder_button");
    connect(open_output_folder_button, &QPushButton::clicked, this, &RealESRGANApp::open_output_folder);
    enhance_button = named(new QPushButton(QStringLiteral("Mejorar!!"), container), "enhance_button");
    connect(enhance_button, &QPushButton::clicked, this, &RealESRGANApp::enhance_image);

    progress_bar = named(new QProgressBar(container), "progress_bar");
    progress_bar->setRange(0, 100);
    progress_bar->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    credit_label = named(new QLabel(container), "credit_label");
    credit_label->setTextFormat(Qt::RichText);
    credit_label->setText(QStringLiteral("<b><i>Quorvel · Real-ESRGAN y GFPGAN</i></b>"));
}

void RealESRGANApp::_build_layout(QWidget* container)
{
    auto* options_row = new QHBoxLayout;
    for (QWidget* widget : std::initializer_list<QWidget*>{select_button, clear_button, model_selector, use_gfpgan,
                                                           model_selector_enhance, use_realersGAN, format_label,
                                                           format_selector})
        options_row->addWidget(widget);

    auto* images_row = new QHBoxLayout;
    images_row->addWidget(original_image_label);
    images_row->addWidget(enhanced_image_label);

    auto* buttons_row = new QHBoxLayout;
    for (QWidget* widget :
         std::initializer_list<QWidget*>{scale_label, scale_input, enhance_button, open_output_folder_button})
        buttons_row->addWidget(widget);

    auto* progress_row = new QHBoxLayout;
    progress_row->addWidget(progress_bar);
    progress_row->addWidget(credit_label);

    auto* main_layout = new QVBoxLayout;
    main_layout->setSpacing(0);
    main_layout->setContentsMargins(0, 0, 0, 0);
    main_layout->addLayout(options_row);
    main_layout->addLayout(images_row);
    main_layout->addLayout(buttons_row);
    main_layout->addLayout(progress_row);

    container->setLayout(main_layout);

    // Captions are children of the views, not scene items, so clearing a view leaves them in place.
    original_image_label_label =
        named(new QLabel(QStringLiteral("Real"), original_image_label), "original_image_label_label");
    original_image_label_label->setStyleSheet(QStringLiteral("background-color: white;"));
    original_image_label_label->move(10, 10);
    enhanced_image_label_label =
        named(new QLabel(QStringLiteral("Preview"), enhanced_image_label), "enhanced_image_label_label");
    enhanced_image_label_label->setStyleSheet(QStringLiteral("background-color: white;"));
    enhanced_image_label_label->move(10, 10);
}

// ---- Input selection and result display ----

void RealESRGANApp::select_file()
{
    QFileDialog dialog(this, QStringLiteral("Seleccione una imagen"), QString(),
                       QStringLiteral("Images  (*.jpg *.png );;All Files (*)"));
    dialog.setObjectName(QStringLiteral("select_file_dialog"));
    dialog.setOption(QFileDialog::ReadOnly);
    dialog.setFileMode(QFileDialog::ExistingFile);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    selected_file = QDir::toNativeSeparators(dialog.selectedFiles().first());
    original_image_label->set_image(selected_file);
}

void RealESRGANApp::dragEnterEvent(QDragEnterEvent* event)
{
    if (is_droppable_picture(event->mimeData()))
        event->acceptProposedAction();
}

void RealESRGANApp::dropEvent(QDropEvent* event)
{
    const QMimeData* mime = event->mimeData();
    if (!mime->hasUrls() || mime->urls().size() != 1)
        return;
    selected_file = QDir::toNativeSeparators(mime->urls().first().toLocalFile());
    original_image_label->set_image(selected_file);
    enhanced_image_label->clear_scene();
}

void RealESRGANApp::clear_image_label()
{
    original_image_label->clear_scene();
    enhanced_image_label->clear_scene();
}

void RealESRGANApp::open_output_folder()
{
    const QString folder = QDir::toNativeSeparators(QFileInfo(output_folder).absoluteFilePath());
#ifdef Q_OS_WIN
    start_detached(QStringLiteral("explorer"), {folder});
#else
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
#endif
}

void RealESRGANApp::show_enhanced_image(const QString& output_file_path)
{
    if (QFileInfo::exists(output_file_path))
        Console::out(QStringLiteral("se ha hecho el enhance"));
    else
        _show_warning(QStringLiteral("Advertencia"),
                      QStringLiteral("Lo mas probable es que la imagen si esté en la carpeta output"));
    original_image_label->set_image(selected_file);
    enhanced_image_label->set_image(output_file_path);
}

// ---- Method selection and dispatch ----

void RealESRGANApp::realersgan_changed(int state)
{
    Console::out(QString::number(state));
    if (state == Qt::Checked && use_gfpgan->isChecked())
        use_gfpgan->setChecked(false);
}

void RealESRGANApp::gfgan_changed(int state)
{
    Console::out(QString::number(state));
    if (state == Qt::Checked && use_realersGAN->isChecked())
        use_realersGAN->setChecked(false);
}

void RealESRGANApp::enhance_image()
{
    if (selected_file.isEmpty()) {
        _show_warning(QStringLiteral("Error"), QStringLiteral("No image selected"));
        return;
    }
    // One job at a time: the button is disabled while one runs, and a queued click must not slip through.
    if (enhance_thread)
        return;
    if (use_realersGAN->isChecked())
        enhance_image_with_realersgan();
    else if (use_gfpgan->isChecked())
        enhance_image_with_gfpgan();
}

// ---- The two requests ----

void RealESRGANApp::enhance_image_with_realersgan()
{
    if (selected_file.isEmpty() || !use_realersGAN->isChecked() || enhance_thread)
        return;
    try {
        const UpscaleSettings settings{selected_file, model_selector_enhance->currentText(),
                                       format_selector->currentText(), scale_input->text(), output_folder};
        const UpscalePlan plan = UpscaleRequest::plan(settings, EnhanceNaming::current_timestamp());
        scale_input->setText(QString::number(plan.scale));
        if (!plan.staging_file_path.isEmpty())
            UpscaleRequest::stage_as_jpeg(selected_file, plan.staging_file_path);
        _start_job(new EnhanceThread_Upscale(plan.command, plan.output_file_path));
    } catch (const std::exception& error) {
        Console::err(QStringLiteral("upscale request failed: %1").arg(QString::fromUtf8(error.what())));
    }
}

void RealESRGANApp::enhance_image_with_gfpgan()
{
    if (selected_file.isEmpty()) {
        _show_warning(QStringLiteral("Error"), QStringLiteral("No image selected"));
        return;
    }
    if (enhance_thread)
        return;
    // A request that fails gives the bar back as it found it, not at what a failed download reached.
    const int bar_before = progress_bar->value();
    try {
        const QString model_name = model_selector->currentText();
        const bool weights_were_present = QFileInfo::exists(ModelCatalogue::weights_file(model_name));
        QString weights_path;
        {
            // Held back while the weights arrive: a second click must not start a second download.
            enhance_button->setEnabled(false);
            const auto enable_again = qScopeGuard([this] { enhance_button->setEnabled(true); });
            weights_path = download_gfpgan_model(model_name, [this](qint64 received, qint64 total) {
                if (total > 0)
                    progress_bar->setValue(static_cast<int>(received * 100 / total));
            });
        }

        const GfpganModel* model = ModelCatalogue::find_gfpgan_model(model_name);
        if (!model) {
            _show_warning(QStringLiteral("Error"), QStringLiteral("Modelo GFPGAN no reconocido"));
            return;
        }
        const std::optional<int> scale = ScaleRules::parse_restoration_scale(scale_input->text());
        if (!scale) {
            _show_warning(QStringLiteral("Error"),
                          QStringLiteral("Escala incorrecta, debe ser un número entre 2 y 4"));
            return;
        }

        GfpganOptions options;
        options.model_path = weights_path;
        options.upscale = *scale;
        options.arch = model->arch;
        options.channel_multiplier = model->channel_multiplier;
        const QString output_path = EnhanceNaming::restoration_output_path(
            output_folder, EnhanceNaming::current_timestamp(), format_selector->currentText());

        // The engine is built now, and with it its helper networks, whose files are fetched first where
        // missing (the same download, on the bar).
        QStringList downloaded;
        if (!weights_were_present)
            downloaded << weights_path;
        {
            enhance_button->setEnabled(false);
            const auto enable_again = qScopeGuard([this] { enhance_button->setEnabled(true); });
            QStringList helper_paths;
            for (const FaceHelperFile& helper : ModelCatalogue::face_helper_files()) {
                const bool present = QFileInfo::exists(helper.file_name);
                helper_paths << download_face_helper(helper, [this](qint64 received, qint64 total) {
                    if (total > 0)
                        progress_bar->setValue(static_cast<int>(received * 100 / total));
                });
                if (!present)
                    downloaded << helper_paths.last();
            }
            options.detector_path = helper_paths.at(0);
            options.parser_path = helper_paths.at(1);
        }
        EnhanceThread* job = nullptr;
        try {
            job = new EnhanceThread(selected_file, output_path, options);
        } catch (const FaceEngineError& refused) {
            // What was just downloaded is no file the engine can use (an error page served as a success,
            // say): drop it, so the next request fetches it again instead of trusting it forever. A file
            // that was there before is the user's and stays.
            if (downloaded.contains(refused.refused_file())) {
                // Up to gigabytes: their blocks are freed off the GUI thread.
                const FileDisposal disposal(refused.refused_file());
                QFile::remove(refused.refused_file());
            }
            throw;
        }
        _start_job(job);
    } catch (const std::exception& error) {
        if (bar_before < progress_bar->minimum())
            progress_bar->reset(); // it had no value yet
        else
            progress_bar->setValue(bar_before);
        Console::err(QStringLiteral("face restoration request failed: %1").arg(QString::fromUtf8(error.what())));
    }
}

// ---- Jobs ----

void RealESRGANApp::_start_job(EnhanceJob* job)
{
    enhance_thread = job;
    connect(job, &EnhanceJob::progress_signal, progress_bar, &QProgressBar::setValue);
    connect(job, &EnhanceJob::finished_signal, this, &RealESRGANApp::show_enhanced_image);
    // The guard goes null if the window had to delete the job itself (closing while it ran), in which case
    // this queued call may still arrive afterwards.
    connect(job, &QThread::finished, this, [this, guard = QPointer<EnhanceJob>(job)] { _job_ended(guard); });
    enhance_button->setEnabled(false);
    job->start();
}

void RealESRGANApp::_job_ended(EnhanceJob* job)
{
    if (!job)
        return;
    job->deleteLater();
    if (enhance_thread == job)
        enhance_thread = nullptr;
    enhance_button->setEnabled(true);
}

void RealESRGANApp::_stop_running_job()
{
    if (!enhance_thread)
        return;
    enhance_thread->request_stop();
    enhance_thread->wait();
    delete enhance_thread;
    enhance_thread = nullptr;
}

void RealESRGANApp::closeEvent(QCloseEvent* event)
{
    // A download in progress blocks the request that asked for it: end it now, so the request fails and
    // starts no job.
    abort_weights_download();
    _stop_running_job();
    enhance_button->setEnabled(true);
    QMainWindow::closeEvent(event);
}

void RealESRGANApp::_show_warning(const QString& title, const QString& text)
{
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, this);
    box.setObjectName(QStringLiteral("warning_box"));
    box.exec();
}
