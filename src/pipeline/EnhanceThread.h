#pragma once

#include "EnhanceJob.h"

#include <memory>

class FaceEngine;

// What a face-restoration job is told to do.
struct GfpganOptions
{
    QString model_path;
    // The helper networks' files: the face detector and the face parser.
    QString detector_path;
    QString parser_path;
    int upscale = 2;
    QString arch; // "clean" or "RestoreFormer"
    int channel_multiplier = 2;
    bool only_center_face = false;
    bool aligned = false;
};

// Restores every face of one picture and enlarges it by the chosen factor, on its own thread. The engine
// lives from construction until the end of the run: an ended job holds no memory of the engine's.
class EnhanceThread : public EnhanceJob
{
    Q_OBJECT

public:
    // Builds the face-restoration engine (loading its module on first use, then the weights) before
    // returning, so this blocks the caller. Throws std::runtime_error when the engine can't be built
    // (FaceEngineError, naming the file, when a weights file was refused).
    EnhanceThread(const QString& input_file_path, const QString& output_file_path, const GfpganOptions& gfpgan_options);
    ~EnhanceThread() override;

    const QString input_file_path;
    const QString output_file_path;
    const GfpganOptions gfpgan_options;

protected:
    void run() override;

private:
    void _fail(const QString& reason) const;
    // Drops the engine once the run has no more use for it and gives its memory back to the system.
    void _release_engine();

    std::unique_ptr<FaceEngine> gfpgan_restorer;
};
