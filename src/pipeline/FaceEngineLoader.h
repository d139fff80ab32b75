#pragma once

#include "FaceEngine.h"

#include <QString>

#include <memory>

// Loads the face-restoration engine's module the first time an engine is asked for, and keeps it loaded
// for the rest of the run. GUI thread only.
class FaceEngineLoader
{
public:
    // Throws std::runtime_error with a clear message when the module can't be found or loaded, or the
    // engine can't be built from the settings.
    static std::unique_ptr<FaceEngine> create(const FaceEngineSettings& settings);

    // One more folder to look in, after the program's own ones: for programs that don't live beside the
    // module, such as tests in a build tree. Call it before the first create().
    static void add_search_folder(const QString& folder);
};
