#include "WineUnix.h"

#include <QProcess>
#include <QStringList>

#include <windows.h>

namespace WineUnix {

bool running_under_wine()
{
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// wine_get_unix_file_name, which only Wine's kernel32 has.
QString unix_path(const QString& windows_path)
{
    using Convert = char* (*)(const wchar_t*);
    const auto convert = reinterpret_cast<Convert>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!convert)
        return {};
    char* path = convert(reinterpret_cast<const wchar_t*>(windows_path.utf16()));
    if (!path)
        return {};
    const QString result = QString::fromUtf8(path);
    HeapFree(GetProcessHeap(), 0, path);
    return result;
}

QString shell_quoted(const QString& text)
{
    return QLatin1Char('\'') + QString(text).replace(QLatin1Char('\''), QStringLiteral("'\\''")) +
           QLatin1Char('\'');
}

// Under Wine a program named by a Unix path starts as a Unix process, though without a handle to it.
bool run_shell(const QString& script)
{
    return QProcess::startDetached(QStringLiteral("Z:/bin/sh"), {QStringLiteral("-c"), script});
}

} // namespace WineUnix
