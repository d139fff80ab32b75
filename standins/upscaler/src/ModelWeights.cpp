#include "ModelWeights.h"

#include "WeightsDownload.h"
#include "checkpoint/CheckpointLoader.h"
#include "tensor/ParameterSet.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#define currentProcessId _getpid
#else
#include <unistd.h>
#define currentProcessId getpid
#endif

namespace fs = std::filesystem;

namespace {

std::string mib(std::int64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", double(bytes) / (1024.0 * 1024.0));
    return text;
}

// Progress lines at most every eighth of the file (every 8 MiB while the size is unknown), in bytes:
// they must not carry a percent sign, which callers take for the upscale's progress.
void reportProgress(const ModelWeights::Message& message, std::int64_t& reported, std::int64_t received,
                    std::int64_t total)
{
    const std::int64_t step = total > 0 ? std::max<std::int64_t>(total / 8, 1) : std::int64_t(8) << 20;
    if (received - reported < step && received != total)
        return;
    reported = received;
    message("downloaded " + mib(received) + (total > 0 ? " of " + mib(total) : std::string()));
}

} // namespace

ModelWeights::ModelWeights(std::string modelFolder, fs::path programFolder)
    : m_folder(fs::u8path(modelFolder)), m_programFolder(std::move(programFolder))
{
}

std::vector<fs::path> ModelWeights::candidates(const ModelProfile& model) const
{
    const fs::path file = fs::u8path(model.weightsFile());
    if (m_folder.is_absolute())
        return {m_folder / file};
    std::vector<fs::path> places;
    if (!m_programFolder.empty())
        places.push_back(m_programFolder / m_folder / file);
    places.push_back(m_folder / file);
    return places;
}

fs::path ModelWeights::downloadTarget(const ModelProfile& model) const
{
    return m_folder / fs::u8path(model.weightsFile());
}

std::unique_ptr<SuperResolutionNetwork> ModelWeights::loadFile(const fs::path& file,
                                                               const ModelProfile& model)
{
    try {
        return SuperResolutionNetwork::make(model.layout(), load_checkpoint(file.u8string()));
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw std::runtime_error("the weights of " + model.name() + " in " + file.u8string() +
                                 " do not load: " + e.what());
    }
}

std::unique_ptr<SuperResolutionNetwork> ModelWeights::load(const ModelProfile& model, const Message& message,
                                                           fs::path* usedFile) const
{
    std::error_code ec;
    for (const fs::path& place : candidates(model))
        if (fs::is_regular_file(place, ec)) {
            if (usedFile)
                *usedFile = place;
            return loadFile(place, model);
        }

    const fs::path target = downloadTarget(model);
    const fs::path folder = target.parent_path();
    if (!folder.empty() && !fs::is_directory(folder, ec) && !fs::create_directories(folder, ec) && ec)
        throw std::runtime_error("cannot make the models folder " + folder.u8string() + ": " + ec.message());
    // A name of its own per process, so two first runs at once do not write into one file.
    const fs::path part =
        folder / ("." + model.weightsFile() + ".part-" + std::to_string(long(currentProcessId())));
    const std::string url = WeightsDownload::urlFor(model.downloadPath());
    message("downloading the weights of " + model.name() + " from " + url + " to " + target.u8string());
    std::int64_t reported = 0;
    WeightsDownload::fetch(url, part.u8string(), [&](std::int64_t received, std::int64_t total) {
        reportProgress(message, reported, received, total);
    });

    std::unique_ptr<SuperResolutionNetwork> network;
    try {
        network = SuperResolutionNetwork::make(model.layout(), load_checkpoint(part.u8string()));
        fs::rename(part, target);
        if (usedFile)
            *usedFile = target;
    } catch (const fs::filesystem_error& e) {
        fs::remove(part, ec);
        throw std::runtime_error("cannot put the weights at " + target.u8string() + ": " +
                                 e.code().message());
    } catch (const std::bad_alloc&) {
        fs::remove(part, ec);
        throw;
    } catch (const std::exception& e) {
        fs::remove(part, ec);
        throw std::runtime_error("the file downloaded from " + url + " is not the weights of " +
                                 model.name() + ": " + e.what());
    } catch (...) {
        fs::remove(part, ec);
        throw;
    }
    return network;
}
