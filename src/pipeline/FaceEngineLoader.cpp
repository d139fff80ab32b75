#include "FaceEngineLoader.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>
#include <QStringList>

#include <memory>
#include <stdexcept>

namespace {

const QString module_name = QStringLiteral("quorvel-face-engine");

QStringList& extra_folders()
{
    static QStringList folders;
    return folders;
}

// Beside the program first (the Windows folder, the build tree's bin/), then where an installed
// package keeps its private libraries, then any folder added for programs living elsewhere.
QStringList module_candidates()
{
    const QString program_dir = QCoreApplication::applicationDirPath();
    QStringList candidates{program_dir + QLatin1Char('/') + module_name,
                           program_dir + QStringLiteral("/../lib/quorvel/") + module_name};
    for (const QString& folder : extra_folders())
        candidates << folder + QLatin1Char('/') + module_name;
    return candidates;
}

CreateFaceEngineFunction load_entry()
{
    // Loaded once and kept: engines made by it may live until the window closes, and a QLibrary going
    // out of scope does not unload what it loaded.
    static std::unique_ptr<QLibrary> library;
    static CreateFaceEngineFunction entry = nullptr;
    if (entry)
        return entry;
    QStringList failures;
    for (const QString& candidate : module_candidates()) {
        auto found = std::make_unique<QLibrary>(QDir::cleanPath(candidate));
        if (!found->load()) {
            failures << found->errorString();
            continue;
        }
        entry = reinterpret_cast<CreateFaceEngineFunction>(found->resolve(QUORVEL_FACE_ENGINE_ENTRY));
        if (entry) {
            library = std::move(found);
            return entry;
        }
        failures << QStringLiteral("%1 has no engine entry point").arg(found->fileName());
        found->unload();
    }
    throw std::runtime_error("the face-restoration engine can't be loaded: " +
                             failures.join(QStringLiteral("; ")).toStdString());
}

} // namespace

void FaceEngineLoader::add_search_folder(const QString& folder)
{
    extra_folders() << folder;
}

std::unique_ptr<FaceEngine> FaceEngineLoader::create(const FaceEngineSettings& settings)
{
    const CreateFaceEngineFunction entry = load_entry();
    std::string error;
    std::unique_ptr<FaceEngine> engine(entry(settings, error));
    if (!engine)
        throw std::runtime_error(error.empty() ? std::string("the face-restoration engine can't be built") : error);
    return engine;
}
