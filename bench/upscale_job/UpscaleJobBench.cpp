// Runs the upscale job against a fake upscaler that floods it with output, the way the window runs it: the
// job on its thread, its progress on a progress bar on the GUI thread. Measures how long after the child's
// end the job's end reaches the GUI thread, the GUI thread's longest stall, and the process's peak memory.
//
// upscale_job_bench flood|long-line [repetitions]
#include "ProcessMemory.h"
#include "pipeline/EnhanceThread_Upscale.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

// Scripts for the fake upscaler; "stamp" records when the child is about to end.
// Each writes the result the job looks for before it reports the run as finished.
const QByteArray flood_script =
    "repeat 500000 10.00%\\n20.00%\\n\nprint 37.00%\\n\nwrite out.png x\nstamp child-end\n";
const QByteArray long_line_script =
    "repeat 20000000 xxxxxxxxxx\nprint 42%\nwrite out.png x\nstamp child-end\n";

qint64 steady_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Figures
{
    double child_s = 0;       // job start to the child's last line
    double lag_s = 0;         // the child's end to the finished signal handled on the GUI thread
    double max_stall_ms = 0;  // longest gap between two ticks of a 5 ms timer on the GUI thread
    int progress_updates = 0; // progress signals the GUI thread handled
    int last_before_100 = -1;
};

Figures run_once(const QByteArray& script)
{
    QTemporaryDir dir;
    QDir::setCurrent(dir.path());
    QFile file(QStringLiteral("flood.script"));
    if (!file.open(QIODevice::WriteOnly) || file.write(script) != script.size())
        qFatal("cannot write the script");
    file.close();
    qputenv("QUORVEL_FAKE_UPSCALER_SCRIPT", QDir::current().absoluteFilePath(file.fileName()).toUtf8());

    QProgressBar bar;
    bar.resize(400, 30);
    bar.show();

    Figures figures;
    QList<int> values;
    EnhanceThread_Upscale job({QStringLiteral(QUORVEL_FAKE_UPSCALER_PROGRAM)}, QStringLiteral("out.png"));
    QObject::connect(&job, &EnhanceJob::progress_signal, &bar, [&](int value) {
        bar.setValue(value);
        values << value;
    });
    qint64 finished_ns = 0;
    QEventLoop loop;
    QObject::connect(&job, &EnhanceJob::finished_signal, &bar, [&] {
        finished_ns = steady_ns();
        loop.quit();
    });

    QElapsedTimer gap;
    QTimer probe;
    probe.setInterval(5);
    QObject::connect(&probe, &QTimer::timeout, &bar, [&] {
        figures.max_stall_ms = std::max(figures.max_stall_ms, gap.nsecsElapsed() / 1e6);
        gap.restart();
    });

    const qint64 start_ns = steady_ns();
    gap.start();
    probe.start();
    job.start();
    loop.exec();
    job.wait();

    QFile stamp(QStringLiteral("child-end"));
    if (!stamp.open(QIODevice::ReadOnly))
        qFatal("the fake left no stamp");
    const qint64 child_end_ns = stamp.readAll().trimmed().toLongLong();
    figures.child_s = (child_end_ns - start_ns) / 1e9;
    figures.lag_s = (finished_ns - child_end_ns) / 1e9;
    figures.progress_updates = int(values.size());
    if (values.size() >= 2)
        figures.last_before_100 = values.at(values.size() - 2);
    QDir::setCurrent(QDir::tempPath());
    return figures;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QByteArray which = argc > 1 ? QByteArray(argv[1]) : QByteArray("flood");
    const int repetitions = argc > 2 ? std::atoi(argv[2]) : 3;
    const QByteArray script = which == "long-line" ? long_line_script : flood_script;

    std::printf("case %s, peak RSS before: %lld kB\n", which.constData(), ProcessMemory::status_kib("VmHWM:"));
    std::printf("%-4s %10s %10s %14s %10s %10s %12s\n", "run", "child s", "lag s", "max stall ms", "updates",
                "last<100", "peak RSS kB");
    for (int i = 0; i < repetitions; ++i) {
        const Figures f = run_once(script);
        std::printf("%-4d %10.3f %10.3f %14.1f %10d %10d %12lld\n", i + 1, f.child_s, f.lag_s, f.max_stall_ms,
                    f.progress_updates, f.last_before_100, ProcessMemory::status_kib("VmHWM:"));
        std::fflush(stdout);
    }
    return 0;
}
