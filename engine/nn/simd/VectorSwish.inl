// e^x and swish on whole vectors, shared by the kernel sets that apply a swish (the element-wise
// normalisation, and the Winograd input transform that normalises on the way in) so that both give the
// same bits: the including file has Vec and splat() of its kLanes.

typedef std::int32_t IntVec __attribute__((vector_size(kLanes * sizeof(std::int32_t))));

// e^x as nn/FastExp.h computes it, lane by lane: 2^n from the exponent bits times a degree-7 polynomial of
// the remainder |r| <= ln2 / 2, the input clamped to where the result stays a normal float (a NaN becomes
// the lower bound).
inline Vec exp_of(Vec x)
{
    x = x > splat(-87.0f) ? x : splat(-87.0f);
    x = x < splat(88.0f) ? x : splat(88.0f);
    const Vec rounder = splat(12582912.0f);
    const Vec shifted = x * splat(1.44269504088896341f) + rounder;
    const Vec n = shifted - rounder;
    const Vec r = (x - n * splat(0.693359375f)) - n * splat(-2.12194440054690583e-4f);
    Vec p = splat(1.0f / 5040.0f);
    p = p * r + splat(1.0f / 720.0f);
    p = p * r + splat(1.0f / 120.0f);
    p = p * r + splat(1.0f / 24.0f);
    p = p * r + splat(1.0f / 6.0f);
    p = p * r + splat(0.5f);
    p = p * r + splat(1.0f);
    p = p * r + splat(1.0f);
    IntVec bits;
    __builtin_memcpy(&bits, &shifted, sizeof bits);
    const IntVec power_bits = (bits - 0x4B400000 + 127) << 23;
    Vec power;
    __builtin_memcpy(&power, &power_bits, sizeof power);
    return p * power;
}

inline Vec swish_of(Vec x)
{
    return x / (splat(1.0f) + exp_of(-x));
}
