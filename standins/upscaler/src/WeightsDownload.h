#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Fetches one weights file over HTTP(S) with Qt's network library, blocking the caller. The body goes to
// a hidden file beside the target as it arrives, so memory stays flat whatever its size; the caller checks
// that file and only then puts it at the target's name, so nothing half-written is ever used.
class WeightsDownload
{
public:
    // The environment variable that replaces the scheme and host of the download address, for a mirror
    // (or the tests' local server), e.g. "http://127.0.0.1:8080".
    static constexpr char baseUrlVariable[] = "QUORVEL_WEIGHTS_BASE_URL";
    static constexpr char defaultBaseUrl[] = "https://github.com";
    // A body announced or received larger than this is refused: no weights file comes near it.
    static constexpr std::int64_t maxBodyBytes = std::int64_t(2) << 30;

    // The base address (from the environment, else the default) followed by path.
    static std::string urlFor(const std::string& path);

    // Called with the bytes received so far and the announced total (-1 while unknown).
    using Progress = std::function<void(std::int64_t received, std::int64_t total)>;

    // Downloads url into utf8Path (which it creates or replaces), running an event loop meanwhile: needs the
    // program's QCoreApplication. Throws std::runtime_error with a one-line message when the download
    // fails, is cut short or is too large; utf8Path is then removed.
    static void fetch(const std::string& url, const std::string& utf8Path, const Progress& progress = {});
};
