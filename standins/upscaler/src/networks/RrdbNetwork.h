#pragma once

#include "SuperResolutionNetwork.h"
#include "nn/Conv2d.h"

#include <array>
#include <vector>

class ParameterSchema;

// The residual-in-residual dense block network of realesrgan-x4plus (23 blocks) and
// realesrgan-x4plus-anime (6 blocks): a first convolution, a trunk of blocks of three dense blocks each,
// a long skip, two nearest x2 enlargements each followed by a convolution, and two last convolutions.
// Feature and growth widths and the block count are read off the parameters.
class RrdbNetwork : public SuperResolutionNetwork
{
public:
    // The upsampling tail's maps at four times the input's resolution are made this many bytes at a time.
    static constexpr std::size_t defaultTailBandBytes = std::size_t(32) << 20;

    // Throws std::runtime_error naming the first parameter that does not fit the layout.
    explicit RrdbNetwork(ParameterSet parameters, std::size_t tailBandBytes = defaultTailBandBytes);

    FeatureMap upscale(ExecutionContext& context, const FeatureMap& input) const override;
    std::size_t workingBytes(int height, int width) const override;
    std::string description() const override;

    int features() const { return m_features; }
    int growth() const { return m_growth; }
    int blocks() const { return static_cast<int>(m_blocks.size()); }

    // The names and shapes the layout asks of a file, sized from the file's own first shapes.
    static ParameterSchema schemaFor(const ParameterSet& parameters);

private:
    // conv1 .. conv5: each sees the block's input and every earlier output, joined along the channels.
    using DenseBlock = std::array<Conv2d, 5>;
    using Block = std::array<DenseBlock, 3>;

    FeatureMap trunk(ExecutionContext& context, const FeatureMap& input) const;
    void runDenseBlock(ExecutionContext& context, const DenseBlock& dense, FeatureMap& joined,
                       const FeatureMap* blockInput) const;
    // conv_up2, conv_hr and conv_last on nearest x2 of `enlarged`, band by band.
    FeatureMap tail(ExecutionContext& context, const FeatureMap& enlarged) const;
    int tailBandRows(int width) const;

    std::size_t m_tailBandBytes;
    int m_features = 0;
    int m_growth = 0;
    Conv2d m_first, m_body, m_up1, m_up2, m_hr, m_last;
    std::vector<Block> m_blocks;
};
