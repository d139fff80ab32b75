#include "FaceEngineLoader.h"

#include "ModuleLoader.h"

#include <QFileInfo>
#include <QString>

#include <stdexcept>

std::unique_ptr<FaceEngine> FaceEngineLoader::create(const FaceEngineSettings& settings)
{
    // The engine opens the weights files by their paths: a named pipe there would hold it, and the window
    // with it, for good; a folder or a device is no weights file either.
    for (const std::string* path : {&settings.model_path, &settings.detector_path, &settings.parser_path}) {
        if (path->empty())
            continue;
        const QFileInfo weights(QString::fromStdString(*path));
        if (!weights.isFile())
            throw std::runtime_error("the weights " + *path +
                                     (weights.exists() ? " are not a regular file" : " are missing"));
    }
    const auto entry = reinterpret_cast<CreateFaceEngineFunction>(
        ModuleLoader::entry(QStringLiteral("quorvel-face-engine"), QUORVEL_FACE_ENGINE_ENTRY));
    FaceEngineFailure failure;
    std::unique_ptr<FaceEngine> engine(entry(settings, failure));
    if (!engine)
        throw FaceEngineError(failure.message.empty()
                                  ? std::string("the face-restoration engine can't be built")
                                  : failure.message,
                              QString::fromStdString(failure.refused_file));
    return engine;
}
