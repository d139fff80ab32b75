#pragma once

#include "tensor/ParameterSet.h"

#include <algorithm>
#include <cstdint>
#include <string>

// Sizes read off a weights file before its parameters are checked against a layout.

// Axis `axis` of parameter `name`; 0 when it is absent or has fewer axes, so that the schema check then
// reports that very parameter.
inline std::int64_t dimensionOf(const ParameterSet& parameters, const std::string& name, std::size_t axis)
{
    if (!parameters.contains(name))
        return 0;
    const auto& shape = parameters.at(name).shape;
    return axis < shape.size() ? shape[axis] : 0;
}

// One more than the highest <index> of any parameter named "<prefix><index>.<rest>"; 0 when there is none.
inline int indexCount(const ParameterSet& parameters, const std::string& prefix)
{
    int count = 0;
    for (const Parameter& p : parameters.in_order()) {
        if (p.name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::size_t dot = p.name.find('.', prefix.size());
        const std::string index = p.name.substr(prefix.size(), dot - prefix.size());
        if (dot == std::string::npos || index.empty() || index.size() > 4 ||
            index.find_first_not_of("0123456789") != std::string::npos)
            continue;
        count = std::max(count, std::stoi(index) + 1);
    }
    return count;
}
