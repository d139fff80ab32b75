#pragma once

#include <QString>

// Links made by the tests: the kinds a folder can be reached through on each system.
namespace FolderLinks {

enum class Kind {
    symbolic, // a symbolic link (on Windows one that the system may refuse to make without a privilege)
    junction, // Windows only: a junction (mount-point reparse point), which any user may make
};

// Makes `link` lead to `target` (a folder or a file; a junction only to a folder). False when the system
// can't make that kind of link here: the caller skips.
bool make(Kind kind, const QString& target, const QString& link);

// True where a link to a folder can't be removed at all through the system's calls (Wine 8 shows a Unix
// link as a reparse point, but refuses to remove it): removing it leaves it in place, its target untouched.
bool folder_links_stay();

// True when `path` is itself a link of some kind (a symbolic link, or on Windows any reparse point).
bool is_link(const QString& path);

} // namespace FolderLinks
