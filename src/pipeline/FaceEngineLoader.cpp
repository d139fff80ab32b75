#include "FaceEngineLoader.h"

#include "ModuleLoader.h"

#include <QFileInfo>
#include <QString>

#include <stdexcept>

std::unique_ptr<FaceEngine> FaceEngineLoader::create(const FaceEngineSettings& settings)
{
    // The engine opens the weights by their path: a named pipe there would hold it, and the window with it,
    // for good; a folder or a device is no weights file either.
    const QFileInfo weights(QString::fromStdString(settings.model_path));
    if (!weights.isFile())
        throw std::runtime_error("the weights " + settings.model_path +
                                 (weights.exists() ? " are not a regular file" : " are missing"));
    const auto entry = reinterpret_cast<CreateFaceEngineFunction>(
        ModuleLoader::entry(QStringLiteral("quorvel-face-engine"), QUORVEL_FACE_ENGINE_ENTRY));
    std::string error;
    std::unique_ptr<FaceEngine> engine(entry(settings, error));
    if (!engine)
        throw std::runtime_error(error.empty() ? std::string("the face-restoration engine can't be built") : error);
    return engine;
}
