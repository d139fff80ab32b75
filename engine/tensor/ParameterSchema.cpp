#include "tensor/ParameterSchema.h"

#include "tensor/ParameterSet.h"

#include <set>
#include <stdexcept>

void ParameterSchema::expect(const std::string& name, std::vector<std::int64_t> shape)
{
    expected_.emplace_back(name, std::move(shape));
}

void ParameterSchema::check(const ParameterSet& parameters) const
{
    std::set<std::string> names;
    for (const auto& [name, shape] : expected_) {
        names.insert(name);
        if (!parameters.contains(name))
            throw std::runtime_error("the weights lack the parameter \"" + name + "\"");
        const Parameter& found = parameters.at(name);
        if (found.shape != shape)
            throw std::runtime_error("the parameter \"" + name + "\" has the shape " + shape_text(found.shape) +
                                     " where the network needs " + shape_text(shape));
        // Sizes are read off the shapes, so a width of 0 matches itself; nothing runs on it.
        for (const std::int64_t size : shape)
            if (size < 1)
                throw std::runtime_error("the parameter \"" + name + "\" has the shape " + shape_text(shape) +
                                         ": every width and count must be at least 1");
    }
    for (const Parameter& parameter : parameters.in_order())
        if (names.count(parameter.name) == 0)
            throw std::runtime_error("the weights hold the unexpected parameter \"" + parameter.name + "\"");
}

std::string ParameterSchema::shape_text(const std::vector<std::int64_t>& shape)
{
    std::string text = "(";
    for (std::size_t i = 0; i < shape.size(); ++i)
        text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + (shape.size() == 1 ? ",)" : ")");
}
