#pragma once

#include "ModelCatalogue.h"
#include "download/DownloadModule.h"

#include <QByteArray>
#include <QList>
#include <QString>

// Environment variable that replaces the scheme and host of the weights' download addresses, for a mirror
// (or a local server in the tests), e.g. "http://127.0.0.1:8080".
inline constexpr char weights_base_url_variable[] = "QUORVEL_WEIGHTS_BASE_URL";
inline constexpr char default_weights_base_url[] = "https://github.com";

// The weights file of a face-restoration model: "<version>.pth" in the working directory. A file already
// there is used as it is. Otherwise it is downloaded, blocking the caller: the window keeps painting and
// can be closed, while other user input is dropped until the download ends. The body goes to a temporary
// file as it arrives, so memory stays flat whatever its size, and is renamed onto the weights path only
// once the whole body has arrived. Throws std::runtime_error when the download fails (a body announced or
// received past max_download_bytes, 2 GiB, among the failures), is aborted or is cut short by the
// application quitting, or when the download module can't be loaded; nothing is then
// left at the weights path.
// extra_ca_certificates (PEM) are trusted for this download only, for a server with a certificate of its
// own (the tests' local one); the server is verified as strictly as ever, and with none the default trust
// holds.
QString download_gfpgan_model(const QString& version, const DownloadProgress& on_progress = {},
                              const QList<QByteArray>& extra_ca_certificates = {});

// The same for a helper network's file (ModelCatalogue::face_helper_files), under its own name in the
// working directory. Returns its path.
QString download_face_helper(const FaceHelperFile& helper, const DownloadProgress& on_progress = {},
                             const QList<QByteArray>& extra_ca_certificates = {});

// Aborts the download running now, if any, so that download_gfpgan_model throws at once; for closing the
// window. Does nothing when no download runs.
void abort_weights_download();

// The address a model's weights are downloaded from.
QString weights_url(const QString& download_path);
