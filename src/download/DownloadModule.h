#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <functional>

// The weights download as the application sees it once the download module is loaded. Only Qt Core types
// cross the boundary, so Qt's network library and the libraries it pulls in stay out of the window's
// start until the first download.

// Called with the bytes of the body received so far and the total (-1 while unknown). An error page
// reports nothing.
using DownloadProgress = std::function<void(qint64 received, qint64 total)>;

// No weights file the engine can read is larger: a body beyond this is no weights file, whatever it is.
inline constexpr qint64 max_download_bytes = qint64(2) << 30;

struct FileDownload
{
    QString url;
    // Written only once the whole body has arrived; nothing is left there otherwise.
    QString path;
    DownloadProgress on_progress;
    // PEM certificates trusted for this download only, on top of the default trust.
    QList<QByteArray> extra_ca_certificates;
    // A body announced or received beyond this many bytes fails the download as soon as that is known.
    qint64 max_bytes = max_download_bytes;
};

struct DownloadModuleFunctions
{
    // Downloads blocking the caller, the event loop running meanwhile. Empty on success, else why it failed.
    QString (*download)(const FileDownload& request);
    // Ends the download running now, if any, so that download() returns at once. Does nothing otherwise.
    void (*abort_running)();
};

// The one symbol the module exports.
using DownloadModuleEntry = const DownloadModuleFunctions* (*)();
#define QUORVEL_DOWNLOAD_MODULE_ENTRY "quorvel_download_module"
