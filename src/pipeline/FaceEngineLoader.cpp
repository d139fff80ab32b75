#include "FaceEngineLoader.h"

#include "ModuleLoader.h"

#include <stdexcept>

std::unique_ptr<FaceEngine> FaceEngineLoader::create(const FaceEngineSettings& settings)
{
    const auto entry = reinterpret_cast<CreateFaceEngineFunction>(
        ModuleLoader::entry(QStringLiteral("quorvel-face-engine"), QUORVEL_FACE_ENGINE_ENTRY));
    std::string error;
    std::unique_ptr<FaceEngine> engine(entry(settings, error));
    if (!engine)
        throw std::runtime_error(error.empty() ? std::string("the face-restoration engine can't be built") : error);
    return engine;
}
