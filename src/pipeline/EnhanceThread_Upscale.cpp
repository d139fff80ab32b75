#include "EnhanceThread_Upscale.h"

#include "ProgressLine.h"
#include "WorkingDirectory.h"
#include "core/Console.h"

#include <QProcess>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

// How long one wait for output may last before the stop request is looked at again.
constexpr int poll_ms = 100;

// Splits complete lines off the front of `pending`; a line ends at LF, CR or CR LF. Empty lines are
// dropped: they carry nothing.
QStringList take_lines(QByteArray& pending)
{
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < pending.size(); ++i) {
        const char c = pending.at(i);
        if (c != '\n' && c != '\r')
            continue;
        if (i > start)
            lines << QString::fromUtf8(pending.constData() + start, i - start);
        start = i + 1;
    }
    pending.remove(0, start);
    return lines;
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

    Console::out(command.join(QLatin1Char(' ')));
    child.start(QIODevice::ReadWrite); // standard input stays an open pipe that is never written
    if (!child.waitForStarted(-1)) {
        Console::err(QStringLiteral("cannot start %1: %2").arg(command.first(), child.errorString()));
        return;
    }

    QByteArray pending;
    auto report_lines = [&] {
        pending += child.readAll();
        for (const QString& line : take_lines(pending)) {
            if (const auto percent = parse_progress_line(line.trimmed()))
                emit progress_signal(*percent);
        }
    };
    while (child.state() != QProcess::NotRunning) {
        if (stop_requested()) {
            child.kill();
            child.waitForFinished(-1);
            return;
        }
        child.waitForReadyRead(poll_ms);
        report_lines();
    }
    child.waitForFinished(-1);
    // Whatever the child wrote before it ended still counts, the last line even without its line end.
    report_lines();
    if (!pending.isEmpty()) {
        if (const auto percent = parse_progress_line(QString::fromUtf8(pending).trimmed()))
            emit progress_signal(*percent);
    }

    // The exit status is not examined: a failed run shows up as a missing output file.
    remove_staging_folder();
    emit progress_signal(100);
    emit finished_signal(output_file_path);
}
