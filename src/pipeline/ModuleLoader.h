#pragma once

#include <QFunctionPointer>
#include <QString>

// Finds and loads the application's own modules (the face engine, the download), each at its first use,
// and keeps them loaded for the rest of the run. GUI thread only.
class ModuleLoader
{
public:
    // The address of `entry` in the module `name` ("quorvel-face-engine": the platform's suffix is added),
    // loaded from beside the program, then from where an installed package keeps its private libraries,
    // then from the added folders. Throws std::runtime_error, saying what was tried, when none loads.
    static QFunctionPointer entry(const QString& name, const char* entry);

    // One more folder to look in, after the program's own ones: for programs that don't live beside the
    // modules, such as tests in a build tree.
    static void add_search_folder(const QString& folder);
};
