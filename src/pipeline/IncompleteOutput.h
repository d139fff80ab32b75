#pragma once

#include <QString>

// What an upscaler cut short may leave behind at its output path: the file itself, when it was not there
// before the run, and the temporary files the stand-in upscaler writes beside it (".NAME.part…").
class IncompleteOutput
{
public:
    // Notes, before the run, whether something is already at the output path.
    explicit IncompleteOutput(const QString& output_file_path);

    // After a run that was cut short.
    void remove() const;

private:
    QString _path;
    bool _existed;
};
