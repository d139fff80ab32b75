#include "Conv2d.h"

#include "checkpoint/ParameterSet.h"

#include <cblas.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

// Each band of output rows is unfolded on its own, so the unfolded matrix stays near this many floats
// whatever the picture's size.
constexpr std::size_t kUnfoldBudget = std::size_t(4) << 20;

} // namespace

Conv2d::Conv2d(std::vector<float> weight, std::vector<float> bias, int out_channels, int in_channels,
               int kernel, int stride, Padding padding)
    : weight_(std::move(weight)), bias_(std::move(bias)), out_(out_channels), in_(in_channels), k_(kernel),
      stride_(stride), padding_(padding)
{
    if (weight_.size() != std::size_t(out_) * in_ * k_ * k_)
        throw std::invalid_argument("convolution weight has the wrong size");
    if (!bias_.empty() && bias_.size() != std::size_t(out_))
        throw std::invalid_argument("convolution bias has the wrong size");
}

Conv2d Conv2d::take(ParameterSet& parameters, const std::string& prefix, bool with_bias, int stride,
                    Padding padding)
{
    const Parameter& w = parameters.at(prefix + ".weight");
    if (w.shape.size() != 4 || w.shape[2] != w.shape[3])
        throw std::runtime_error("parameter \"" + w.name + "\" is not a square convolution kernel");
    const int out = int(w.shape[0]), in = int(w.shape[1]), k = int(w.shape[2]);
    std::vector<float> weight = parameters.take_values(prefix + ".weight");
    std::vector<float> bias;
    if (with_bias)
        bias = parameters.take_values(prefix + ".bias");
    return Conv2d(std::move(weight), std::move(bias), out, in, k, stride, padding);
}

Conv2d Conv2d::take_same(ParameterSet& parameters, const std::string& prefix, bool with_bias)
{
    const Parameter& w = parameters.at(prefix + ".weight");
    const int k = w.shape.size() == 4 ? int(w.shape[2]) : 1;
    return take(parameters, prefix, with_bias, 1, Padding::same(k));
}

FeatureMap Conv2d::forward(const FeatureMap& input) const
{
    return forward_with(input, weight_.data());
}

FeatureMap Conv2d::forward_with(const FeatureMap& input, const float* weight) const
{
    if (input.channels != in_)
        throw std::invalid_argument("convolution input has the wrong channel count");
    const int out_h = (input.height + padding_.top + padding_.bottom - k_) / stride_ + 1;
    const int out_w = (input.width + padding_.left + padding_.right - k_) / stride_ + 1;
    FeatureMap output(out_, std::max(out_h, 0), std::max(out_w, 0));
    if (output.data.empty())
        return output;

    const int taps = in_ * k_ * k_;
    const bool direct = k_ == 1 && stride_ == 1 && padding_.top == 0 && padding_.left == 0 &&
                        padding_.bottom == 0 && padding_.right == 0;
    if (direct) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, out_, int(output.plane_size()), in_, 1.0f,
                    weight, in_, input.data.data(), int(input.plane_size()), 0.0f, output.data.data(),
                    int(output.plane_size()));
    } else {
        const int band_rows = int(std::clamp<std::size_t>(kUnfoldBudget / (std::size_t(taps) * out_w), 1, out_h));
        std::vector<float> unfolded(std::size_t(taps) * band_rows * out_w);
        std::vector<float> band(std::size_t(out_) * band_rows * out_w);
        for (int y0 = 0; y0 < out_h; y0 += band_rows) {
            const int rows = std::min(band_rows, out_h - y0);
            const int n = rows * out_w;
            // Row (c, ky, kx) of the unfolded matrix holds that tap's input value for every output pixel.
            for (int c = 0; c < in_; ++c) {
                const float* src = input.plane(c);
                for (int ky = 0; ky < k_; ++ky)
                    for (int kx = 0; kx < k_; ++kx) {
                        float* dst = unfolded.data() + std::size_t((c * k_ + ky) * k_ + kx) * n;
                        for (int oy = 0; oy < rows; ++oy) {
                            const int iy = (y0 + oy) * stride_ - padding_.top + ky;
                            float* row = dst + std::size_t(oy) * out_w;
                            if (iy < 0 || iy >= input.height) {
                                std::fill(row, row + out_w, 0.0f);
                                continue;
                            }
                            const float* src_row = src + std::size_t(iy) * input.width;
                            for (int ox = 0; ox < out_w; ++ox) {
                                const int ix = ox * stride_ - padding_.left + kx;
                                row[ox] = (ix >= 0 && ix < input.width) ? src_row[ix] : 0.0f;
                            }
                        }
                    }
            }
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, out_, n, taps, 1.0f, weight, taps,
                        unfolded.data(), n, 0.0f, band.data(), n);
            for (int o = 0; o < out_; ++o)
                std::memcpy(output.plane(o) + std::size_t(y0) * out_w, band.data() + std::size_t(o) * n,
                            sizeof(float) * n);
        }
    }
    if (!bias_.empty())
        for (int o = 0; o < out_; ++o) {
            float* p = output.plane(o);
            const float b = bias_[o];
            for (std::size_t i = 0; i < output.plane_size(); ++i)
                p[i] += b;
        }
    return output;
}
