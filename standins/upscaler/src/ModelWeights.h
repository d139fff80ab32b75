#pragma once

#include "ModelProfile.h"
#include "networks/SuperResolutionNetwork.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Where a model's weights file is looked for, and its download when it is nowhere. The models folder
// (-m, "models" by default) is taken as it is when absolute; a relative one is looked for beside the
// program, then in the working directory. A file that is missing everywhere is downloaded into the
// working directory's folder of that name and used only once it has arrived whole and loads.
class ModelWeights
{
public:
    using Message = std::function<void(const std::string& line)>;

    ModelWeights(std::string modelFolder, std::filesystem::path programFolder);

    // The places the file is looked for, in order.
    std::vector<std::filesystem::path> candidates(const ModelProfile& model) const;
    // Where a download goes.
    std::filesystem::path downloadTarget(const ModelProfile& model) const;

    // The model's network, from the first file found, else from a fresh download (reporting its progress
    // through `message`). Throws std::runtime_error with a one-line message when the download fails or the
    // file does not load.
    // usedFile, when given, receives the file's path.
    std::unique_ptr<SuperResolutionNetwork> load(const ModelProfile& model, const Message& message,
                                                 std::filesystem::path* usedFile = nullptr) const;

    // The network in a file; throws std::runtime_error naming the file and what is wrong with it.
    static std::unique_ptr<SuperResolutionNetwork> loadFile(const std::filesystem::path& file,
                                                            const ModelProfile& model);

private:
    std::filesystem::path m_folder;
    std::filesystem::path m_programFolder;
};
