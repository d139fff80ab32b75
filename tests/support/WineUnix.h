#pragma once

#include <QString>

// A Windows test under Wine reaching the Unix side: Wine's own path conversion, and Unix programs started
// by their Unix path. Windows only.
namespace WineUnix {

bool running_under_wine();

// The Unix path of a Windows path; empty when it has none (or not under Wine).
QString unix_path(const QString& windows_path);

// The text in single quotes for sh.
QString shell_quoted(const QString& text);

// Starts `sh -c script` as a Unix process, without a handle to it: false when it could not be started.
bool run_shell(const QString& script);

} // namespace WineUnix
