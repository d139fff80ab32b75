#include "ModelProfile.h"

#include <algorithm>
#include <utility>

ModelProfile::ModelProfile(std::string name, SuperResolutionNetwork::Layout layout, std::string weightsFile,
                           std::string downloadPath, std::vector<int> scales)
    : m_name(std::move(name)), m_layout(layout), m_weightsFile(std::move(weightsFile)),
      m_downloadPath(std::move(downloadPath)), m_scales(std::move(scales))
{
}

const std::vector<ModelProfile>& ModelProfile::all()
{
    using Layout = SuperResolutionNetwork::Layout;
    // All three networks enlarge x4; the compact one's x2 and x3 are its x4 result resized.
    static const std::vector<ModelProfile> profiles{
        ModelProfile("realesr-animevideov3", Layout::Compact, "realesr-animevideov3.pth",
                     "/xinntao/Real-ESRGAN/releases/download/v0.2.5.0/realesr-animevideov3.pth", {2, 3, 4}),
        ModelProfile("realesrgan-x4plus", Layout::Rrdb, "RealESRGAN_x4plus.pth",
                     "/xinntao/Real-ESRGAN/releases/download/v0.1.0/RealESRGAN_x4plus.pth", {4}),
        ModelProfile("realesrgan-x4plus-anime", Layout::Rrdb, "RealESRGAN_x4plus_anime_6B.pth",
                     "/xinntao/Real-ESRGAN/releases/download/v0.2.2.4/RealESRGAN_x4plus_anime_6B.pth", {4}),
    };
    return profiles;
}

std::optional<ModelProfile> ModelProfile::find(const std::string& name)
{
    for (const ModelProfile& p : all())
        if (p.m_name == name)
            return p;
    return std::nullopt;
}

std::vector<std::string> ModelProfile::knownNames()
{
    std::vector<std::string> names;
    for (const ModelProfile& p : all())
        names.push_back(p.m_name);
    return names;
}

bool ModelProfile::supportsScale(int scale) const
{
    return std::find(m_scales.begin(), m_scales.end(), scale) != m_scales.end();
}
