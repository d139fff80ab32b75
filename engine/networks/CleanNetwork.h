#pragma once

#include "networks/FaceNetwork.h"
#include "nn/Conv2d.h"
#include "nn/Linear.h"
#include "nn/ResampleBlock.h"
#include "nn/StyleLayer.h"
#include "nn/ToRgb.h"

#include <vector>

class ExecutionContext;
class NormalNoise;

class ParameterSchema;
class ParameterSet;

// The "clean" network (the GFPGAN models): a U-Net encoder gives one latent vector per decoder layer and,
// at every level on the way up, a scale and a shift that modulate half of the channels of a style-based
// decoder. Level count, widths and the latent size come from the parameters.
class CleanNetwork : public FaceNetwork
{
public:
    // Throws std::runtime_error naming the first parameter that is missing, unexpected, of the wrong shape
    // or not finite, that makes the network one for another face size than options.face_size, or whose
    // width costs more than FaceNetworkLimits allow. The parameters the network does not run (toRGB.*, the
    // style MLP, the stored noises) are checked too, then dropped.
    CleanNetwork(ParameterSet parameters, const FaceNetworkOptions& options);

    // Asks `cancel` between layers. Throws std::invalid_argument unless face is 3 x face_size()^2.
    FeatureMap restore(ExecutionContext& context, const FeatureMap& face,
                       const Cancellation& cancel) const override;

    int face_size() const { return 4 << levels_; }

    // The names and shapes a checkpoint of this layout must hold, in their usual order, sized from a few
    // of the given parameters' shapes (each size from the first parameter in that order that carries it).
    static ParameterSchema schema_for(const ParameterSet& parameters);

private:
    struct Condition
    {
        Conv2d first, second;
        FeatureMap forward(ExecutionContext& context, const FeatureMap& features) const;
    };

    class ConditionRows;

    void check_costs(const ParameterSet& parameters) const;
    // layer.forward(), the kernel transformed for a part of the output channels at a time where whole it
    // would be large (four times the kernel: 36 MiB for the widest layers, beside their maps).
    FeatureMap style_forward(ExecutionContext& context, const StyleLayer& layer, const FeatureMap& input,
                             const float* latent, NormalNoise* noise) const;
    // The last level's decoder layers past the way up's block, band of rows by band of rows: the condition
    // branches, the two style layers and the RGB layer, none of whose maps is ever held whole; rgb is
    // replaced by the result. Same values as one layer after the other on whole maps.
    void decode_in_rows(ExecutionContext& context, int level, const FeatureMap& features, const FeatureMap& x,
                        FeatureMap& rgb, const std::vector<float>& latents, NormalNoise* noise,
                        const Cancellation& cancel) const;
    // The same for a level below the last: the first style layer on whole maps, its condition made and
    // applied band by band, the second style layer written over its input band by band. x and rgb are
    // replaced by the level's.
    void decode_in_place(ExecutionContext& context, int level, const FeatureMap& features, FeatureMap& x,
                         FeatureMap& rgb, const std::vector<float>& latents, NormalNoise* noise,
                         const Cancellation& cancel) const;

    FaceNetworkOptions options_;
    int levels_ = 0;
    Conv2d body_first_;
    std::vector<ResampleBlock> down_;
    Conv2d final_conv_;
    Linear final_linear_;
    std::vector<ResampleBlock> up_;
    std::vector<Condition> scale_, shift_;
    FeatureMap constant_;
    StyleLayer style_first_;
    ToRgb rgb_first_;
    std::vector<StyleLayer> styles_;
    std::vector<ToRgb> rgbs_;
    int style_features_ = 0;
};
