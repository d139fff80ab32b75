#pragma once

#include "nn/AttentionBlock.h"
#include "nn/Conv2d.h"
#include "networks/FaceNetwork.h"
#include "nn/GroupNorm.h"
#include "nn/ResidualBlock.h"
#include "nn/VectorQuantizer.h"

#include <vector>

class ExecutionContext;

class ParameterSet;

// The RestoreFormer network: an encoder down to a grid of latent vectors, each replaced by its nearest
// codebook entry, and a decoder whose attention takes its queries from the encoder's lowest level. Level
// count, widths, blocks per level and the codebook's size all come from the parameters.
class RestoreFormerNetwork : public FaceNetwork
{
public:
    // Throws std::runtime_error naming the first parameter that is missing, unexpected, of the wrong shape
    // or not finite, or whose size makes the network cost more on options.face_size faces than
    // FaceNetworkLimits allow (too few levels for its attention, too wide a map).
    explicit RestoreFormerNetwork(ParameterSet parameters, const FaceNetworkOptions& options = {});

    // Throws std::invalid_argument unless face is 3 x face size^2.
    FeatureMap restore(ExecutionContext& context, const FeatureMap& face,
                       const Cancellation& cancel) const override;

private:
    struct Level
    {
        std::vector<ResidualBlock> blocks;
        // Empty, or one after each block.
        std::vector<AttentionBlock> attentions;
        // The down- or upsampling convolution, when the level has one.
        Conv2d resample;
        bool resamples = false;
    };

    int face_size_ = 512;
    Conv2d encoder_in_;
    std::vector<Level> encoder_levels_;
    ResidualBlock encoder_mid_block1_, encoder_mid_block2_;
    AttentionBlock encoder_mid_attention_;
    GroupNorm encoder_norm_out_;
    Conv2d encoder_out_;

    Conv2d quant_conv_;
    VectorQuantizer quantizer_;
    Conv2d post_quant_conv_;

    Conv2d decoder_in_;
    ResidualBlock decoder_mid_block1_, decoder_mid_block2_;
    AttentionBlock decoder_mid_attention_;
    // Index l is level l, run from the last to the first.
    std::vector<Level> decoder_levels_;
    GroupNorm decoder_norm_out_;
    Conv2d decoder_out_;
};
