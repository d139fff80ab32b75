#pragma once

#include <QMainWindow>
#include <QString>
#include <QStringList>

#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class EnhanceJob;
class ImageLabel;

// The main window: every control, the two image views, and the state all requests read (the chosen input,
// the output folder, the running job). Everything here runs on the GUI thread; jobs report back only
// through their signals.
class RealESRGANApp : public QMainWindow
{
    Q_OBJECT

public:
    // Throws std::runtime_error when the output folder can't be created.
    RealESRGANApp();
    ~RealESRGANApp() override;

    // The chosen input picture, in the platform's path form; empty when none was chosen.
    QString selected_file;
    // Folder, relative to the working directory, that receives every result.
    QString output_folder;
    // The job running now, or null. One job runs at a time; it is deleted once its thread has ended.
    EnhanceJob* enhance_thread = nullptr;
    // Starts a program without waiting for it or looking at its outcome (Windows' file manager on the output
    // folder). Tests put a recorder here.
    std::function<void(const QString& program, const QStringList& arguments)> start_detached;

    // Input selection and result display.
    void select_file();
    void clear_image_label();
    void open_output_folder();
    void show_enhanced_image(const QString& output_file_path);

    // Method selection and the two requests.
    void realersgan_changed(int state);
    void gfgan_changed(int state);
    void enhance_image();
    void enhance_image_with_realersgan();
    void enhance_image_with_gfpgan();

    // Drag and drop of one picture file onto the window (public so they can be driven directly).
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void _build_controls(QWidget* container);
    void _build_layout(QWidget* container);
    void _start_job(EnhanceJob* job);
    void _job_ended(EnhanceJob* job);
    void _stop_running_job();
    void _show_warning(const QString& title, const QString& text);

public:
    // Controls, in creation order. Owned by Qt parenthood.
    ImageLabel* original_image_label = nullptr;
    ImageLabel* enhanced_image_label = nullptr;
    QPushButton* select_button = nullptr;
    QPushButton* clear_button = nullptr;
    QComboBox* model_selector = nullptr;
    QComboBox* model_selector_enhance = nullptr;
    QCheckBox* use_realersGAN = nullptr;
    QCheckBox* use_gfpgan = nullptr;
    QLabel* format_label = nullptr;
    QComboBox* format_selector = nullptr;
    QLabel* scale_label = nullptr;
    QLineEdit* scale_input = nullptr;
    QPushButton* open_output_folder_button = nullptr;
    QPushButton* enhance_button = nullptr;
    QProgressBar* progress_bar = nullptr;
    QLabel* credit_label = nullptr;
    QLabel* original_image_label_label = nullptr;
    QLabel* enhanced_image_label_label = nullptr;
};
