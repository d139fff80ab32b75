#pragma once

#include "FaceEngine.h"

#include <QString>

#include <memory>
#include <stdexcept>

// An engine that could not be built, with the weights file it refused (empty when no file was at fault).
class FaceEngineError : public std::runtime_error
{
public:
    FaceEngineError(const std::string& what, const QString& refused_file)
        : std::runtime_error(what), refused_file_(refused_file)
    {
    }
    const QString& refused_file() const { return refused_file_; }

private:
    QString refused_file_;
};

// Builds face-restoration engines from the engine's module, which is loaded the first time an engine is
// asked for and kept loaded for the rest of the run. GUI thread only.
class FaceEngineLoader
{
public:
    // Throws std::runtime_error with a clear message when a weights file is not a regular file (checked
    // before anything opens it) or the module can't be found or loaded, and FaceEngineError when the
    // engine can't be built from the settings.
    static std::unique_ptr<FaceEngine> create(const FaceEngineSettings& settings);
};
