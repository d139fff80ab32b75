#pragma once

#include "tensor/Parameter.h"

#include <map>
#include <string>
#include <vector>

// The parameters of one network in the checkpoint's order, with lookup by name.
class ParameterSet
{
public:
    void add(Parameter parameter);

    bool contains(const std::string& name) const { return index_.count(name) != 0; }
    // Throws std::runtime_error naming the parameter when it is absent.
    const Parameter& at(const std::string& name) const;
    // Moves a parameter's values out (networks keep them in their own layout); throws when absent.
    std::vector<float> take_values(const std::string& name);

    const std::vector<Parameter>& in_order() const { return parameters_; }
    std::size_t size() const { return parameters_.size(); }

private:
    std::vector<Parameter> parameters_;
    std::map<std::string, std::size_t> index_;
};
