#include "EnhanceThread_Upscale.h"

#include "ChildProcessGroup.h"
#include "IncompleteOutput.h"
#include "LineSplitter.h"
#include "ProgressCoalescer.h"
#include "ProgressLine.h"
#include "WorkingDirectory.h"
#include "core/Console.h"

#include <QElapsedTimer>
#include <QProcess>

#include <algorithm>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

// How long one wait for output may last before the stop request is looked at again.
constexpr int poll_ms = 100;
// About one frame of the screen: more progress updates than this nobody sees, yet each costs the window
// a queued call and a repaint.
constexpr qint64 progress_interval_ms = 16;
// A progress line reads like "99.99%". What a line holds beyond this can't be part of one.
constexpr qsizetype max_line_bytes = 256;
constexpr qsizetype read_chunk_bytes = 64 * 1024;

} // namespace

EnhanceThread_Upscale::EnhanceThread_Upscale(const QStringList& command_line, const QString& output_path)
    : command(command_line), output_file_path(output_path)
{
}

void EnhanceThread_Upscale::run()
{
    if (command.isEmpty())
        return;

    QProcess child;
    child.setProgram(command.first());
    child.setArguments(command.mid(1));
    child.setProcessChannelMode(QProcess::MergedChannels);
#ifdef Q_OS_WIN
    // No console window for the child.
    child.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* args) {
        args->flags |= CREATE_NO_WINDOW;
        args->startupInfo->dwFlags |= STARTF_USESHOWWINDOW;
        args->startupInfo->wShowWindow = SW_HIDE;
    });
#endif
    // Whatever the upscaler starts must end with it.
    ChildProcessGroup group;
    group.prepare(child);
    const IncompleteOutput incomplete(output_file_path);

    Console::out(command.join(QLatin1Char(' ')));
    child.start(QIODevice::ReadWrite); // standard input stays an open pipe that is never written
    if (!child.waitForStarted(-1)) {
        Console::err(QStringLiteral("cannot start %1: %2").arg(command.first(), child.errorString()));
        return;
    }
    group.adopt(child);

    QElapsedTimer clock;
    clock.start();
    ProgressCoalescer coalescer(progress_interval_ms);
    auto report = [this](std::optional<int> percent) {
        if (percent)
            emit progress_signal(*percent);
    };
    const LineSplitter::LineHandler on_line = [&](QByteArrayView line) {
        if (const auto percent = parse_progress_bytes(line))
            report(coalescer.offer(*percent, clock.elapsed()));
    };
    LineSplitter lines(max_line_bytes);
    QByteArray chunk(read_chunk_bytes, Qt::Uninitialized);
    auto read_available = [&] {
        for (qint64 got; (got = child.read(chunk.data(), chunk.size())) > 0;)
            lines.feed(QByteArrayView(chunk.constData(), got), on_line);
    };

    while (child.state() != QProcess::NotRunning) {
        if (stop_requested()) {
            group.kill_all();
            child.kill();
            child.waitForFinished(-1);
            incomplete.remove();
            return;
        }
        // A value held back is shown once its time has come, even if the child falls silent.
        const auto due = coalescer.due_in(clock.elapsed());
        child.waitForReadyRead(due ? static_cast<int>(std::clamp<qint64>(*due, 1, poll_ms)) : poll_ms);
        read_available();
        report(coalescer.take_due(clock.elapsed()));
    }
    child.waitForFinished(-1);
    // Nothing the upscaler started outlives it.
    group.kill_all();
    // Whatever the child wrote before it ended still counts, the last line even without its line end.
    read_available();
    lines.finish(on_line);
    report(coalescer.flush());

    // The exit status is not examined: a failed run shows up as a missing output file.
    remove_staging_folder();
    emit progress_signal(100);
    emit finished_signal(output_file_path);
}
