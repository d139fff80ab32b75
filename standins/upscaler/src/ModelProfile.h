#pragma once

#include <optional>
#include <string>
#include <vector>

// One of the upscaling models the program answers to by name (-n), with the scales it allows and
// how strongly its classical stand-in sharpens the enlarged picture.
class ModelProfile
{
public:
    static std::optional<ModelProfile> find(const std::string& name);
    static std::vector<std::string> knownNames();

    const std::string& name() const { return m_name; }
    const std::vector<int>& scales() const { return m_scales; }
    bool supportsScale(int scale) const;

    // Unsharp mask applied to colour after resampling: out = up + amount * (up - gaussian(up, sigma)),
    // sigma in output pixels.
    double sharpenAmount() const { return m_sharpenAmount; }
    double sharpenSigma() const { return m_sharpenSigma; }

private:
    static const std::vector<ModelProfile>& all();
    ModelProfile(std::string name, std::vector<int> scales, double amount, double sigma);

    std::string m_name;
    std::vector<int> m_scales;
    double m_sharpenAmount;
    double m_sharpenSigma;
};
