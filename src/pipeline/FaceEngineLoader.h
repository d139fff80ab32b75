#pragma once

#include "FaceEngine.h"

#include <memory>

// Builds face-restoration engines from the engine's module, which is loaded the first time an engine is
// asked for and kept loaded for the rest of the run. GUI thread only.
class FaceEngineLoader
{
public:
    // Throws std::runtime_error with a clear message when the weights are not a regular file (checked
    // before anything opens them), the module can't be found or loaded, or the engine can't be built from
    // the settings.
    static std::unique_ptr<FaceEngine> create(const FaceEngineSettings& settings);
};
