#pragma once

#include "runtime/InstructionSet.h"
#include "tensor/FeatureMap.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class ExecutionContext;

class ParameterSchema;
class ParameterSet;

// Zero rows and columns added around the input before a convolution.
struct Padding
{
    int top = 0, left = 0, bottom = 0, right = 0;
    static Padding same(int kernel)
    {
        const int p = kernel / 2;
        return {p, p, p, p};
    }
};

// How the heavy part is computed. All give the same result to float rounding; automatic picks the
// fastest for the shape (tests and benchmarks force the others).
enum class ConvMethod {
    automatic,
    unfolded, // im2col in bands, one BLAS matrix product per band; any kernel, stride and padding
    shifted,  // 3x3 stride 1 "same" only: nine products over shifted views of a padded input band
    winograd, // 3x3 stride 1 "same" only: Winograd F(4x4, 3x3), 36 products on transformed tiles
    packed,   // the engine's own product on the taps gathered into its panels; any kernel, stride, padding
};

// A per-channel map of a convolution's input, applied on the way in without storing its result (a group
// norm's, see GroupNorm::ChannelMaps): value -> (value - mean[c]) * scale[c] + shift[c], then swish when
// asked; the zero padding stays zero. in_channels() values each; null mean: none.
struct InputNormalisation
{
    const float* mean = nullptr;
    const float* scale = nullptr;
    const float* shift = nullptr;
    bool then_swish = false;

    bool active() const { return mean != nullptr; }
};

// What one call adds around the convolution. The defaults make it the plain layer.
struct ConvCall
{
    // The kernel scaled per input channel and per output channel for this call (a modulated
    // convolution's style and demodulation), folded into the method's own copy of the kernel on the way;
    // null: 1. in_channels() and out_channels() values.
    const float* input_scale = nullptr;
    const float* output_scale = nullptr;
    // The input normalised first (before any enlargement). The Winograd method does it as it reads the
    // input; the others on a normalised copy.
    InputNormalisation normalise_input;
    // Convolve the bilinear 2x enlargement of the input (half-pixel centres) without storing it.
    bool upsample_input = false;
    // The same for the nearest-neighbour 2x enlargement.
    bool upsample_input_nearest = false;
    // Leaky ReLU with this slope for negatives after the bias.
    std::optional<float> leaky_relu;
    // Runs on every finished output row after the bias and the activation, while the row is still in cache:
    // the layer's own elementwise work (noise, residual sums, feature modulation). Called from several
    // threads at once, each time for another row.
    std::function<void(int channel, int row, float* values)> finish_row;
    ConvMethod method = ConvMethod::automatic;
    // The kernel already transformed by transform_winograd_weights() (Winograd method only), for a layer
    // that runs the same kernel over many bands; null: transformed by the call.
    const float* winograd_weights = nullptr;
    // The vector code the engine's own kernels use (the Winograd and packed methods'); none: the widest this
    // processor has. Tests and benchmarks force the others.
    std::optional<InstructionSet> instruction_set;
};

// A band of the rows of a "same" 3x3 convolution's output, for maps too large to hold whole: `input` holds
// the whole input's rows [input_first, input_first + input_rows) of its input_height (an enlarged input is
// held whole: input_first 0 and input_rows the map's height), and the output rows [output_first,
// output_first + output_rows) of the whole output go to the output map's rows from output_offset on. With
// output_first a multiple of 4 every value is the whole map's convolution's to the bit. Of the output
// channels [output_channel_first, output_channel_first + output_channels) only (-1: to the last), the
// call then bringing the Winograd weights of just those.
struct RowWindow
{
    int input_first = 0, input_rows = 0, input_height = 0;
    int output_first = 0, output_rows = 0, output_offset = 0;
    int output_channel_first = 0, output_channels = -1;
};

// A call whose finished rows get the same rows of `map` added: a residual sum while each row is still in
// cache. `map` has the convolution's output shape and outlives the call.
ConvCall adding_rows_of(const FeatureMap& map);

// A 2-D convolution with square kernels, weights (out, in, k, k), an optional bias, any stride.
class Conv2d
{
public:
    Conv2d() = default;
    Conv2d(std::vector<float> weight, std::vector<float> bias, int out_channels, int in_channels, int kernel,
           int stride, Padding padding);

    // Takes `<prefix>.weight` (and `<prefix>.bias` when with_bias) out of the set; sizes come from the shape.
    static Conv2d take(ParameterSet& parameters, const std::string& prefix, bool with_bias, int stride,
                       Padding padding);
    // The usual "same" convolution: stride 1, zero padding k / 2.
    static Conv2d take_same(ParameterSet& parameters, const std::string& prefix, bool with_bias = true);
    // What take() asks of a checkpoint: `<prefix>.weight` (out, in, kernel, kernel), and `<prefix>.bias`
    // (out) when with_bias.
    static void expect(ParameterSchema& schema, const std::string& prefix, std::int64_t out, std::int64_t in,
                       std::int64_t kernel, bool with_bias = true);

    FeatureMap forward(ExecutionContext& context, const FeatureMap& input) const;
    FeatureMap forward(ExecutionContext& context, const FeatureMap& input, const ConvCall& call) const;

    // The rows `window` names, by the Winograd method (the one automatic takes for the whole map of such
    // maps), into `output` (out_channels() planes of the output's width, at least output_offset +
    // output_rows rows). finish_row sees rows numbered as in the whole output. Throws
    // std::invalid_argument unless the kernel is a "same" 3x3 one, the input holds every row the band's
    // tiles read and the output has room for the band.
    void forward_rows(ExecutionContext& context, const FeatureMap& input, const ConvCall& call,
                      const RowWindow& window, FeatureMap& output) const;

    // Floats of the Winograd method's transformed kernel, and the kernel transformed into `u`: of the
    // output channels [first_channel, first_channel + channels) (-1: to the last), a quarter of the
    // memory for a quarter of the channels.
    std::size_t winograd_weights_size(int channels = -1) const;
    void transform_winograd_weights(ExecutionContext& context, float* u, int first_channel = 0,
                                    int channels = -1) const;

    int out_channels() const { return out_; }
    int in_channels() const { return in_; }
    int kernel() const { return k_; }
    const std::vector<float>& weight() const { return weight_; }

    // The method automatic stands for with this input size.
    ConvMethod chosen_method(int input_height, int input_width) const;

private:
    bool is_same_3x3() const;

    std::vector<float> weight_;
    std::vector<float> bias_;
    int out_ = 0, in_ = 0, k_ = 1, stride_ = 1;
    Padding padding_;
};
