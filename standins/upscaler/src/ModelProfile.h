#pragma once

#include "networks/SuperResolutionNetwork.h"

#include <optional>
#include <string>
#include <vector>

// One of the upscaling models the program answers to by name (-n): its network's layout, its weights file
// and where that file is published, and the scales it allows.
class ModelProfile
{
public:
    static std::optional<ModelProfile> find(const std::string& name);
    static std::vector<std::string> knownNames();

    const std::string& name() const { return m_name; }
    SuperResolutionNetwork::Layout layout() const { return m_layout; }
    // The weights file's name in the models folder.
    const std::string& weightsFile() const { return m_weightsFile; }
    // The file's address on the download host, from the first "/".
    const std::string& downloadPath() const { return m_downloadPath; }
    const std::vector<int>& scales() const { return m_scales; }
    bool supportsScale(int scale) const;

private:
    static const std::vector<ModelProfile>& all();
    ModelProfile(std::string name, SuperResolutionNetwork::Layout layout, std::string weightsFile,
                 std::string downloadPath, std::vector<int> scales);

    std::string m_name;
    SuperResolutionNetwork::Layout m_layout;
    std::string m_weightsFile;
    std::string m_downloadPath;
    std::vector<int> m_scales;
};
