#include "nn/Linear.h"

#include "runtime/ExecutionContext.h"
#include "tensor/ParameterSet.h"

#include <cblas.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace {

// Below about this many weights per thread another thread costs more than it saves.
constexpr std::int64_t kWeightsPerThread = std::int64_t(1) << 20;

} // namespace

Linear::Linear(std::vector<float> weight, std::vector<float> bias, int out_features, int in_features)
    : weight_(std::move(weight)), bias_(std::move(bias)), out_(out_features), in_(in_features)
{
    if (weight_.size() != std::size_t(out_) * in_ || bias_.size() != std::size_t(out_))
        throw std::invalid_argument("linear layer weights have the wrong size");
}

Linear Linear::take(ParameterSet& parameters, const std::string& prefix)
{
    const Parameter& w = parameters.at(prefix + ".weight");
    if (w.shape.size() != 2)
        throw std::runtime_error("parameter \"" + w.name + "\" is not a matrix");
    const int out = int(w.shape[0]), in = int(w.shape[1]);
    std::vector<float> weight = parameters.take_values(prefix + ".weight");
    return Linear(std::move(weight), parameters.take_values(prefix + ".bias"), out, in);
}

std::vector<float> Linear::forward(ExecutionContext& context, const float* input) const
{
    std::vector<float> output = bias_;
    // Rows shared out by hand: a large layer reads its whole matrix once per call, which wants every core,
    // and the BLAS's own threads would then spin on beside the convolutions that follow.
    const int max_workers = int(std::max<std::int64_t>(1, std::int64_t(out_) * in_ / kWeightsPerThread));
    context.run(
        [&](int worker, int workers) {
            const int begin = int(std::int64_t(out_) * worker / workers);
            const int end = int(std::int64_t(out_) * (worker + 1) / workers);
            if (end > begin)
                cblas_sgemv(CblasRowMajor, CblasNoTrans, end - begin, in_, 1.0f,
                            weight_.data() + std::size_t(begin) * in_, in_, input, 1, 1.0f,
                            output.data() + begin, 1);
        },
        max_workers);
    return output;
}
