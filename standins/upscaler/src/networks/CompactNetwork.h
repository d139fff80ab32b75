#pragma once

#include "SuperResolutionNetwork.h"
#include "nn/Conv2d.h"

#include <vector>

class ParameterSchema;

// The compact VGG-style network of realesr-animevideov3: 3x3 convolutions with a per-channel PReLU after
// each but the last, all at the input's resolution, then a x4 pixel shuffle of the last one's 48 channels
// plus the input enlarged x4 by nearest neighbour. Width and depth are read off the parameters.
class CompactNetwork : public SuperResolutionNetwork
{
public:
    // Throws std::runtime_error naming the first parameter that does not fit the layout.
    explicit CompactNetwork(ParameterSet parameters);

    FeatureMap upscale(ExecutionContext& context, const FeatureMap& input) const override;
    std::size_t workingBytes(int height, int width) const override;
    std::string description() const override;

    int features() const { return m_features; }
    // The convolutions between the first and the last.
    int bodyConvolutions() const { return static_cast<int>(m_convolutions.size()) - 2; }

    static ParameterSchema schemaFor(const ParameterSet& parameters);

private:
    int m_features = 0;
    std::vector<Conv2d> m_convolutions;
    std::vector<std::vector<float>> m_slopes; // one per convolution but the last
};
