#pragma once

#include "EnhanceJob.h"

#include <QStringList>

// Runs one upscaler command on its own thread, turns the percentages it prints into progress, removes the
// staging folder once the command has ended, and reports the output path. A run that crashes, ends with a
// status other than 0 or leaves no file at the output path is a failed job: one line on standard error
// gives the status and the upscaler's last line of output, and neither the final 100 nor finished_signal
// is emitted.
class EnhanceThread_Upscale : public EnhanceJob
{
    Q_OBJECT

public:
    // command: the program followed by its arguments, passed as separate arguments (no shell).
    EnhanceThread_Upscale(const QStringList& command, const QString& output_file_path);

    const QStringList command;
    const QString output_file_path;

protected:
    void run() override;
};
