#pragma once

#include "EnhanceJob.h"

#include <QStringList>

// Runs one upscaler command on its own thread, turns the percentages it prints into progress, removes the
// staging folder once the command has ended, and reports the output path.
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
