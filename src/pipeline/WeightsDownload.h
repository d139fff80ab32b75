#pragma once

#include <QString>
#include <QtGlobal>

#include <functional>

// Environment variable that replaces the scheme and host of the weights' download addresses, for a mirror
// (or a local server in the tests), e.g. "http://127.0.0.1:8080".
inline constexpr char weights_base_url_variable[] = "QUORVEL_WEIGHTS_BASE_URL";
inline constexpr char default_weights_base_url[] = "https://github.com";

// Called with the bytes received so far and the total (-1 while unknown).
using DownloadProgress = std::function<void(qint64 received, qint64 total)>;

// The weights file of a face-restoration model: "<version>.pth" in the working directory. A file already
// there is used as it is. Otherwise it is downloaded, blocking the caller (user input is held back, the
// window keeps painting), through a temporary file that is renamed onto the weights path only once the
// whole body has arrived. Throws std::runtime_error when the download fails; nothing is then left at the
// weights path.
QString download_gfpgan_model(const QString& version, const DownloadProgress& on_progress = {});

// The address a model's weights are downloaded from.
QString weights_url(const QString& download_path);
