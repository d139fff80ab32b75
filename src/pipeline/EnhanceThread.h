#pragma once

#include "EnhanceJob.h"

#include <memory>

class FaceRestorer;

// What a face-restoration job is told to do.
struct GfpganOptions
{
    QString model_path;
    int upscale = 2;
    QString arch; // "clean" or "RestoreFormer"
    int channel_multiplier = 2;
    bool only_center_face = false;
    bool aligned = false;
};

// Restores every face of one picture and enlarges it by the chosen factor, on its own thread.
class EnhanceThread : public EnhanceJob
{
    Q_OBJECT

public:
    // Constructs the face-restoration engine (loading its weights) before returning, so this blocks the
    // caller. Throws std::runtime_error when the engine can't be built from the weights.
    EnhanceThread(const QString& input_file_path, const QString& output_file_path, const GfpganOptions& gfpgan_options);
    ~EnhanceThread() override;

    const QString input_file_path;
    const QString output_file_path;
    const GfpganOptions gfpgan_options;

protected:
    void run() override;

private:
    std::unique_ptr<FaceRestorer> gfpgan_restorer;
};
