#include "tensor/ParameterSet.h"

#include <stdexcept>
#include <utility>

void ParameterSet::add(Parameter parameter)
{
    if (contains(parameter.name))
        throw std::runtime_error("parameter \"" + parameter.name + "\" appears twice");
    index_.emplace(parameter.name, parameters_.size());
    parameters_.push_back(std::move(parameter));
}

const Parameter& ParameterSet::at(const std::string& name) const
{
    const auto found = index_.find(name);
    if (found == index_.end())
        throw std::runtime_error("missing parameter \"" + name + "\"");
    return parameters_[found->second];
}

std::vector<float> ParameterSet::take_values(const std::string& name)
{
    const auto found = index_.find(name);
    if (found == index_.end())
        throw std::runtime_error("missing parameter \"" + name + "\"");
    return std::move(parameters_[found->second].values);
}
