#include "nn/BatchNorm.h"

#include "tensor/ParameterSchema.h"
#include "tensor/ParameterSet.h"

#include <cmath>
#include <stdexcept>
#include <vector>

Conv2d BatchNorm::fold_into_conv(ParameterSet& parameters, const std::string& conv, const std::string& norm,
                                 int stride, Padding padding)
{
    const Parameter& w = parameters.at(conv + ".weight");
    if (w.shape.size() != 4 || w.shape[2] != w.shape[3])
        throw std::runtime_error("parameter \"" + w.name + "\" is not a square convolution kernel");
    const int out = int(w.shape[0]), in = int(w.shape[1]), k = int(w.shape[2]);
    std::vector<float> kernel = parameters.take_values(conv + ".weight");
    const std::vector<float> scale = parameters.take_values(norm + ".weight");
    const std::vector<float> shift = parameters.take_values(norm + ".bias");
    const std::vector<float> mean = parameters.take_values(norm + ".running_mean");
    const std::vector<float> variance = parameters.take_values(norm + ".running_var");
    for (const std::vector<float>* v : {&scale, &shift, &mean, &variance})
        if (v->size() != std::size_t(out))
            throw std::runtime_error("batch norm \"" + norm + "\" does not match its convolution");

    std::vector<float> bias(static_cast<std::size_t>(out));
    const std::size_t taps = std::size_t(in) * k * k;
    for (int o = 0; o < out; ++o) {
        const double g = double(scale[o]) / std::sqrt(double(variance[o]) + kEpsilon);
        for (std::size_t t = 0; t < taps; ++t)
            kernel[o * taps + t] = float(double(kernel[o * taps + t]) * g);
        bias[o] = float(double(shift[o]) - double(mean[o]) * g);
    }
    return Conv2d(std::move(kernel), std::move(bias), out, in, k, stride, padding);
}

void BatchNorm::expect(ParameterSchema& schema, const std::string& norm, std::int64_t channels)
{
    for (const char* part : {".weight", ".bias", ".running_mean", ".running_var"})
        schema.expect(norm + part, {channels});
}
