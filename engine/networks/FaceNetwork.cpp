#include "networks/FaceNetwork.h"

#include "networks/CleanNetwork.h"
#include "networks/RestoreFormerNetwork.h"
#include "tensor/ParameterSet.h"

#include <cmath>
#include <stdexcept>
#include <utility>

void FaceNetworkLimits::check_map(const std::string& parameter, std::int64_t channels, std::int64_t side)
{
    // channels and side come from shapes and the face size, far below the range where this could overflow.
    const std::int64_t values = channels * side * side;
    if (values > max_map_values)
        throw std::runtime_error("the parameter \"" + parameter + "\" gives " + std::to_string(channels) +
                                 " channels at " + std::to_string(side) + " x " + std::to_string(side) +
                                 ", " + std::to_string(values) +
                                 " values in one feature map, where the largest real "
                                 "network needs at most " +
                                 std::to_string(max_map_values));
}

void check_finite(const ParameterSet& parameters)
{
    for (const Parameter& parameter : parameters.in_order())
        for (std::size_t i = 0; i < parameter.values.size(); ++i)
            if (!std::isfinite(parameter.values[i]))
                throw std::runtime_error("the parameter \"" + parameter.name + "\" holds " +
                                         (std::isnan(parameter.values[i]) ? "NaN" : "an infinity") +
                                         " (value " + std::to_string(i) + ")");
}

void check_finite_result(const FeatureMap& result, const std::string& face)
{
    for (const float value : result.data)
        if (!std::isfinite(value))
            throw std::runtime_error("the face network gave " +
                                     std::string(std::isnan(value) ? "NaN" : "infinities") + " for " + face +
                                     ": the weights do not make a working network");
}

std::unique_ptr<FaceNetwork> make_face_network(const std::string& arch, ParameterSet parameters,
                                               const FaceNetworkOptions& options)
{
    if (arch == "clean")
        return std::make_unique<CleanNetwork>(std::move(parameters), options);
    if (arch == "RestoreFormer")
        return std::make_unique<RestoreFormerNetwork>(std::move(parameters), options);
    throw std::runtime_error("unknown face-restoration architecture \"" + arch +
                             "\"; expected \"clean\" or \"RestoreFormer\"");
}
