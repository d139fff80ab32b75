#include "nn/VectorQuantizer.h"

#include "runtime/ExecutionContext.h"
#include "tensor/ParameterSet.h"

#include <algorithm>
#include <stdexcept>

VectorQuantizer::VectorQuantizer(std::vector<float> codebook, int entries, int dimensions)
    : codebook_(std::move(codebook)), entries_(entries), dimensions_(dimensions)
{
    if (entries_ <= 0 || dimensions_ <= 0 || codebook_.size() != std::size_t(entries_) * dimensions_)
        throw std::invalid_argument("codebook has the wrong size");
}

VectorQuantizer VectorQuantizer::take(ParameterSet& parameters, const std::string& name)
{
    const Parameter& codebook = parameters.at(name);
    if (codebook.shape.size() != 2)
        throw std::runtime_error("parameter \"" + name + "\" is not a codebook of rows");
    const int entries = int(codebook.shape[0]), dimensions = int(codebook.shape[1]);
    return VectorQuantizer(parameters.take_values(name), entries, dimensions);
}

std::vector<int> VectorQuantizer::nearest_entries(ExecutionContext& context, const FeatureMap& input) const
{
    if (input.channels != dimensions_)
        throw std::invalid_argument("quantiser input has the wrong channel count");
    const int positions = int(input.plane_size());
    std::vector<int> nearest(std::size_t(positions), 0);
    context.parallel_for(positions, [&](int begin, int end) {
        std::vector<double> point(static_cast<std::size_t>(dimensions_));
        for (int p = begin; p < end; ++p) {
            for (int d = 0; d < dimensions_; ++d)
                point[d] = input.plane(d)[p];
            // In double, where the difference of two floats and its square are exact or nearly so: the
            // float expansion |z|^2 + |e|^2 - 2 z.e loses the digits that decide near-ties.
            double best = 0.0;
            for (int e = 0; e < entries_; ++e) {
                const float* entry = codebook_.data() + std::size_t(e) * dimensions_;
                double lanes[4] = {};
                int d = 0;
                for (; d + 4 <= dimensions_; d += 4)
                    for (int j = 0; j < 4; ++j) {
                        const double difference = point[d + j] - entry[d + j];
                        lanes[j] += difference * difference;
                    }
                for (; d < dimensions_; ++d) {
                    const double difference = point[d] - entry[d];
                    lanes[0] += difference * difference;
                }
                const double distance = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
                // Strictly less: on a tie the lower index stays.
                if (e == 0 || distance < best) {
                    best = distance;
                    nearest[p] = e;
                }
            }
        }
    });
    return nearest;
}

FeatureMap VectorQuantizer::forward(ExecutionContext& context, const FeatureMap& input) const
{
    const std::vector<int> nearest = nearest_entries(context, input);
    FeatureMap output(input.channels, input.height, input.width);
    for (std::size_t p = 0; p < nearest.size(); ++p) {
        const float* entry = codebook_.data() + std::size_t(nearest[p]) * dimensions_;
        for (int d = 0; d < dimensions_; ++d)
            output.plane(d)[p] = entry[d];
    }
    return output;
}
