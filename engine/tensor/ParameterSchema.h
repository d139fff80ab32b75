#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class ParameterSet;

// The parameter names and shapes an architecture expects, in the order it expects them. Networks build
// one from a few shapes read off the checkpoint, then check the whole file against it.
class ParameterSchema
{
public:
    void expect(const std::string& name, std::vector<std::int64_t> shape);

    // Throws std::runtime_error naming the first offending parameter: the first expected one (in the order
    // of the expect calls) that is missing, has another shape or a size below 1, else the first one in the
    // set's own order that nobody expected.
    void check(const ParameterSet& parameters) const;

    static std::string shape_text(const std::vector<std::int64_t>& shape);

    // The names and shapes expected, in order.
    const std::vector<std::pair<std::string, std::vector<std::int64_t>>>& expected() const
    {
        return expected_;
    }

private:
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> expected_;
};
