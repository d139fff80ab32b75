#include "EnhanceThread_Upscale.h"

#include "ChildProcessGroup.h"
#include "IncompleteOutput.h"
#include "LineSplitter.h"
#include "ProgressCoalescer.h"
#include "ProgressLine.h"
#include "WorkingDirectory.h"
#include "core/Console.h"

#include <QElapsedTimer>
#include <QFileInfo>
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

// The upscaler's own words for an error report: one line, whatever bytes it printed.
QString printable(const QByteArray& line)
{
    if (line.isEmpty())
        return QStringLiteral("none");
    QString text = QString::fromUtf8(line);
    for (QChar& c : text) {
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char(' ');
    }
    return text.trimmed();
}

// Why a run that has ended did not give a result, or nothing when it did: a crash, a status other than 0,
// or no file at the output path.
QString run_failure(const QProcess& child, const QString& output_file_path)
{
    if (child.exitStatus() == QProcess::CrashExit) {
#ifdef Q_OS_WIN
        return QStringLiteral("crashed (exit status 0x%1)")
            .arg(static_cast<quint32>(child.exitCode()), 8, 16, QLatin1Char('0'));
#else
        return QStringLiteral("crashed (signal %1)").arg(child.exitCode());
#endif
    }
    if (child.exitCode() != 0)
        return QStringLiteral("exit status %1").arg(child.exitCode());
    if (!QFileInfo(output_file_path).isFile())
        return QStringLiteral("exit status 0 but no file at %1").arg(output_file_path);
    return {};
}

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
    // The last line with something in it, kept for the report of a failed run.
    QByteArray last_line;
    const LineSplitter::LineHandler on_any_line = [&](QByteArrayView line) {
        if (!line.trimmed().isEmpty()) {
            last_line.resize(line.size());
            std::copy(line.begin(), line.end(), last_line.begin());
        }
        on_line(line);
    };
    QByteArray chunk(read_chunk_bytes, Qt::Uninitialized);
    auto read_available = [&] {
        for (qint64 got; (got = child.read(chunk.data(), chunk.size())) > 0;)
            lines.feed(QByteArrayView(chunk.constData(), got), on_any_line);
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
    lines.finish(on_any_line);
    report(coalescer.flush());

    remove_staging_folder();
    // A run that did not give its result is a failed job, not a finished one with a missing file.
    if (const QString failure = run_failure(child, output_file_path); !failure.isEmpty()) {
        Console::err(QStringLiteral("upscaler %1 failed: %2; its last output: %3")
                         .arg(command.first(), failure, printable(last_line)));
        return;
    }
    emit progress_signal(100);
    emit finished_signal(output_file_path);
}
