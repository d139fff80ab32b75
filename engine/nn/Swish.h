#pragma once

#include "nn/FastExp.h"

// x * sigmoid(x); inline so that the loops applying it vectorise.
inline float swish(float x)
{
    return x / (1.0f + fast_exp(-x));
}
