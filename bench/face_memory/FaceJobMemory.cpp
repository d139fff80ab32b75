// Runs face-restoration jobs one after another through the window, as a user pressing "Mejorar!!" does,
// and prints the process's resident memory before the first job and once each job has ended and its engine
// is gone. See README.md.
//
//   face_job_memory WEIGHTS PICTURE [JOBS] [--module-first]
//
// WEIGHTS: a checkpoint of the clean network; PICTURE: the input; JOBS: how many (10). --module-first loads
// the engine's module (and the libraries it brings) before the first figure is taken. Runs in a temporary
// folder under the current one.
#include "FaceEngine.h"
#include "ProcessMemory.h"
#include "app/RealESRGANApp.h"
#include "pipeline/EnhanceJob.h"
#include "pipeline/ModuleLoader.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

double mb(const char* field)
{
    return static_cast<double>(ProcessMemory::status_kib(field)) / 1024.0;
}

// Resident in all, and of it the process's own memory (anonymous: heaps, maps, written library data).
// The rest is library code read from disk, shared with every program that uses those libraries.
struct Resident
{
    double all = mb("VmRSS:");
    double own = mb("RssAnon:");
};

// What the GUI thread still has queued (the ended job's deletion among it) is handled, and the threads
// that let go of memory in the background have had their moment.
void settle()
{
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(100);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: face_job_memory WEIGHTS DETECTOR PARSER PICTURE [JOBS] [--module-first]\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    const QString weights = QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath();
    const QString detector = QFileInfo(QString::fromLocal8Bit(argv[2])).absoluteFilePath();
    const QString parser = QFileInfo(QString::fromLocal8Bit(argv[3])).absoluteFilePath();
    const QString picture = QFileInfo(QString::fromLocal8Bit(argv[4])).absoluteFilePath();
    int jobs = 10;
    bool module_first = false;
    for (int i = 5; i < argc; ++i) {
        if (std::strcmp(argv[i], "--module-first") == 0)
            module_first = true;
        else
            jobs = std::atoi(argv[i]);
    }
    ModuleLoader::add_search_folder(QStringLiteral(QUORVEL_MODULE_DIR));
    if (module_first)
        ModuleLoader::entry(QStringLiteral("quorvel-face-engine"), QUORVEL_FACE_ENGINE_ENTRY);

    QTemporaryDir folder(QDir::current().filePath(QStringLiteral("face_job_memory-XXXXXX")));
    QDir::setCurrent(folder.path());
    // The model and the two helper files under the names the window looks for, so nothing is downloaded.
    if (!QFile::link(weights, QStringLiteral("GFPGANv1.4.pth")) ||
        !QFile::link(detector, QStringLiteral("detection_Resnet50_Final.pth")) ||
        !QFile::link(parser, QStringLiteral("parsing_parsenet.pth")) ||
        !QFile::copy(picture, QStringLiteral("in.png")))
        qFatal("cannot prepare the working folder");

    int status = 0;
    {
        RealESRGANApp window;
        window.show();
        window.model_selector->setCurrentText(QStringLiteral("GFPGANv1.4"));
        window.selected_file = QStringLiteral("in.png");
        settle();
        const Resident before;
        std::printf("%-16s %10s %10s %10s %10s %8s\n", "", "RSS MB", "- before", "anon MB", "- before", "s");
        std::printf("%-16s %10.1f %10s %10.1f %10s %8s\n", module_first ? "module, no job" : "before any job",
                    before.all, "", before.own, "", "");
        for (int job = 1; job <= jobs; ++job) {
            QElapsedTimer clock;
            clock.start();
            window.enhance_button->click();
            if (!window.enhance_thread) {
                std::fprintf(stderr, "job %d did not start\n", job);
                status = 1;
                break;
            }
            while (window.enhance_thread)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
            const double seconds = clock.nsecsElapsed() / 1e9;
            settle();
            const Resident now;
            std::printf("after job %-6d %10.1f %+10.1f %10.1f %+10.1f %8.2f\n", job, now.all,
                        now.all - before.all, now.own, now.own - before.own, seconds);
            std::fflush(stdout);
        }
        std::printf("peak RSS %.1f MB\n", static_cast<double>(ProcessMemory::status_kib("VmHWM:")) / 1024.0);
    }
    QDir::setCurrent(QDir::tempPath());
    return status;
}
