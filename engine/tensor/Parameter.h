#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One named tensor of a checkpoint, converted to float32 and stored densely in row-major order.
struct Parameter
{
    std::string name;
    std::vector<std::int64_t> shape;
    std::vector<float> values;

    std::int64_t element_count() const
    {
        std::int64_t n = 1;
        for (std::int64_t d : shape)
            n *= d;
        return n;
    }
};
