#include "ModuleLoader.h"

#include <QCoreApplication>
#include <QDir>
#include <QHash>
#include <QLibrary>
#include <QStringList>

#include <memory>
#include <stdexcept>

namespace {

QStringList& extra_folders()
{
    static QStringList folders;
    return folders;
}

QStringList candidates(const QString& name)
{
    const QString program_dir = QCoreApplication::applicationDirPath();
    QStringList folders{program_dir, program_dir + QStringLiteral("/../lib/quorvel")};
    folders << extra_folders();
    QStringList paths;
    for (const QString& folder : folders)
        paths << QDir::cleanPath(folder + QLatin1Char('/') + name);
    return paths;
}

} // namespace

void ModuleLoader::add_search_folder(const QString& folder)
{
    extra_folders() << folder;
}

QFunctionPointer ModuleLoader::entry(const QString& name, const char* entry)
{
    // Kept for the whole run: objects made by a module may live until the window closes, and a QLibrary
    // going out of scope does not unload what it loaded.
    static QHash<QString, std::shared_ptr<QLibrary>> loaded;
    if (const auto found = loaded.constFind(name); found != loaded.constEnd()) {
        if (const QFunctionPointer function = (*found)->resolve(entry))
            return function;
    }
    QStringList failures;
    for (const QString& candidate : candidates(name)) {
        auto library = std::make_shared<QLibrary>(candidate);
        if (!library->load()) {
            failures << library->errorString();
            continue;
        }
        if (const QFunctionPointer function = library->resolve(entry)) {
            loaded.insert(name, library);
            return function;
        }
        failures << QStringLiteral("%1 has no entry point %2").arg(library->fileName(), QLatin1String(entry));
        library->unload();
    }
    throw std::runtime_error(QStringLiteral("the module %1 can't be loaded: %2")
                                 .arg(name, failures.join(QStringLiteral("; ")))
                                 .toStdString());
}
