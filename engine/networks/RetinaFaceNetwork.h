#pragma once

#include "nn/Conv2d.h"
#include "runtime/Cancellation.h"
#include "tensor/FeatureMap.h"

#include <array>
#include <functional>
#include <vector>

class ExecutionContext;

class ParameterSchema;
class ParameterSet;

// The face detector's network: a ResNet-50 backbone (3, 4, 6, 3 bottleneck blocks), a three-level feature
// pyramid at strides 8, 16 and 32, an SSH context block per level and, per level, the class, box and
// landmark heads for two anchors at every position. Every batch norm is folded into its convolution at
// load. The backbone's base width and the pyramid's width come from the parameters, so narrow test
// networks run too.
class RetinaFaceNetwork
{
public:
    static constexpr int kLevels = 3;
    static constexpr int kAnchors = 2;
    static constexpr std::array<int, kLevels> kStrides = {8, 16, 32};
    // The head planes of one level, in this order: class logits (anchor a, value d at a * 2 + d), box
    // offsets (at 4 + a * 4 + d), landmark offsets (at 12 + a * 10 + d).
    static constexpr int kClassPlanes = 0, kBoxPlanes = 4, kLandmarkPlanes = 12, kHeadPlanes = 32;

    // Throws std::runtime_error naming the first parameter that is missing, unexpected or of the wrong
    // shape (the loader has already dropped the batch norms' step counters).
    explicit RetinaFaceNetwork(ParameterSet parameters);

    // The names and shapes a detector checkpoint must hold, sized from body.conv1 and fpn.output1.
    static ParameterSchema schema_for(const ParameterSet& parameters);

    // input: 3 x H x W, B, G, R with the channel means already subtracted. Returns per level the
    // kHeadPlanes planes of ceil(H / stride) x ceil(W / stride) positions. Asks `cancel` between blocks;
    // throws Cancelled when it says stop.
    std::array<FeatureMap, kLevels> forward(ExecutionContext& context, const FeatureMap& input,
                                            const Cancellation& cancel = {}) const;

    // A window of one level's head planes: position (row0 + r, col0 + c) of the whole picture's grid.
    struct HeadWindow
    {
        int level = 0;
        int row0 = 0, col0 = 0;
        FeatureMap planes;
    };
    // Reads the input (3 planes, means subtracted) of the picture rectangle at (x, y), w x h.
    using InputReader = std::function<FeatureMap(int x, int y, int w, int h)>;

    // The same values as forward() on the whole picture, computed tile by tile so that no tile's input
    // exceeds about `max_tile_pixels` (a whole-picture run when the picture fits). Each tile is run on its
    // own rectangle widened by context_pixels() on every side inside the picture, its origin and size kept
    // to multiples of 32 inside the picture, so that the positions it hands on are computed from exactly
    // the same inputs as in the whole picture. `consume` gets every position of every level once.
    void forward_tiled(ExecutionContext& context, int height, int width, const InputReader& read,
                       long long max_tile_pixels, const std::function<void(const HeadWindow&)>& consume,
                       const Cancellation& cancel = {}) const;

    // How far, in input pixels, a position's result can be changed by the zero padding at a cut through
    // the picture: the context every tile gets around the part it hands on (a multiple of 32).
    static int context_pixels();

    int base_width() const { return base_; }
    int pyramid_width() const { return width_; }

private:
    struct Bottleneck
    {
        Conv2d reduce, conv, expand;
        bool has_downsample = false;
        Conv2d downsample;
        FeatureMap forward(ExecutionContext& context, FeatureMap input) const;
    };
    struct ContextBlock
    {
        Conv2d conv3, conv5_1, conv5_2, conv7_2, conv7_3;
        FeatureMap forward(ExecutionContext& context, const FeatureMap& input, float slope) const;
    };

    int base_ = 0, width_ = 0;
    float slope_ = 0.0f;
    Conv2d stem_;
    std::array<std::vector<Bottleneck>, 4> layers_;
    std::array<Conv2d, kLevels> lateral_;
    std::array<Conv2d, kLevels - 1> merge_;
    std::array<ContextBlock, kLevels> context_;
    std::array<Conv2d, kLevels> heads_;
};
