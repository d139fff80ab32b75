#include "ModelProfile.h"

#include <algorithm>
#include <utility>

ModelProfile::ModelProfile(std::string name, std::vector<int> scales, double amount, double sigma)
    : m_name(std::move(name)), m_scales(std::move(scales)), m_sharpenAmount(amount), m_sharpenSigma(sigma)
{
}

const std::vector<ModelProfile>& ModelProfile::all()
{
    // The anime models are meant for flat colours and hard outlines, so they sharpen edges harder.
    static const std::vector<ModelProfile> profiles{
        ModelProfile("realesr-animevideov3", {2, 3, 4}, 0.60, 1.0),
        ModelProfile("realesrgan-x4plus", {4}, 0.35, 1.2),
        ModelProfile("realesrgan-x4plus-anime", {4}, 0.70, 1.0),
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
