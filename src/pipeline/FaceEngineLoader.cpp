#include "FaceEngineLoader.h"

#include "ModuleLoader.h"

std::unique_ptr<FaceEngine> FaceEngineLoader::create(const FaceEngineSettings& settings)
{
    const auto entry = reinterpret_cast<CreateFaceEngineFunction>(
        ModuleLoader::entry(QStringLiteral("quorvel-face-engine"), QUORVEL_FACE_ENGINE_ENTRY));
    FaceEngineFailure failure;
    std::unique_ptr<FaceEngine> engine(entry(settings, failure));
    if (!engine)
        throw FaceEngineError(failure.message.empty() ? std::string("the face-restoration engine can't be built")
                                                      : failure.message,
                              QString::fromStdString(failure.refused_file));
    return engine;
}
