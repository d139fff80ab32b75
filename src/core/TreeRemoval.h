#pragma once

#include <QString>

// Removing what lies at a path without ever reaching through a link. A symbolic link (and on Windows a
// junction or any other reparse point) is removed as a link; what it points to is left untouched, whether
// the link is the path itself or lies anywhere inside the folder. Safe to call from any thread.
namespace TreeRemoval {

// Removes the file, link or folder (with everything in it) at path. True when nothing is left there;
// false when something could not be removed, the rest being removed all the same.
bool remove(const QString& path);

} // namespace TreeRemoval
