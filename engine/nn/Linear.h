#pragma once

#include <string>
#include <vector>

class ExecutionContext;

class ParameterSet;

// y = W x + b with W of shape (out, in).
class Linear
{
public:
    Linear() = default;
    Linear(std::vector<float> weight, std::vector<float> bias, int out_features, int in_features);

    // Takes `<prefix>.weight` and `<prefix>.bias` out of the set; sizes come from the weight's shape.
    static Linear take(ParameterSet& parameters, const std::string& prefix);

    // `input` holds in_features() values.
    std::vector<float> forward(ExecutionContext& context, const float* input) const;

    int out_features() const { return out_; }
    int in_features() const { return in_; }

private:
    std::vector<float> weight_;
    std::vector<float> bias_;
    int out_ = 0, in_ = 0;
};
