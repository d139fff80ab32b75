// The element-wise loops, written once and compiled once per instruction set: the file that includes it
// defines kLanes (floats per vector register) and opens a namespace of its own, the compiler flags of that
// file decide the instructions. Spelt out with GCC's vector types, so that every set runs the same
// arithmetic in the same order, and a count's last few values go through a whole vector in a buffer.

typedef float Vec __attribute__((vector_size(kLanes * sizeof(float))));

inline Vec load(const float* p)
{
    Vec v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store(float* p, Vec v)
{
    std::memcpy(p, &v, sizeof v);
}

inline Vec splat(float x)
{
    Vec v;
    for (int i = 0; i < kLanes; ++i)
        v[i] = x;
    return v;
}

// The first `count` (< kLanes) values, zeros after them.
inline Vec load_part(const float* p, std::size_t count)
{
    float part[kLanes] = {};
    std::memcpy(part, p, count * sizeof(float));
    return load(part);
}

inline void store_part(float* p, Vec v, std::size_t count)
{
    float part[kLanes];
    store(part, v);
    std::memcpy(p, part, count * sizeof(float));
}

// Applies `f` to each vector of values in place (or from src to dst), the last part through a buffer.
template <typename F>
inline void each_vector(const float* src, float* dst, std::size_t count, F f)
{
    std::size_t i = 0;
    for (; i + kLanes <= count; i += kLanes)
        store(dst + i, f(load(src + i)));
    if (i < count)
        store_part(dst + i, f(load_part(src + i, count - i)), count - i);
}

#include "nn/simd/VectorSwish.inl"

// Four vectors of float lanes per sum: enough lanes that a block's sums stay short, enough chains that the
// additions do not wait on each other.
constexpr int kChains = 4;

template <typename F>
inline double lane_sum(const float* values, std::size_t count, F term)
{
    Vec chains[kChains] = {};
    std::size_t i = 0;
    for (; i + kChains * kLanes <= count; i += kChains * kLanes)
        for (int c = 0; c < kChains; ++c)
            chains[c] += term(load(values + i + c * kLanes));
    for (; i + kLanes <= count; i += kLanes)
        chains[0] += term(load(values + i));
    Vec tail = {};
    if (i < count) {
        // The buffer's zeros must add nothing: the term is taken of the real values only.
        const Vec part = term(load_part(values + i, count - i));
        for (std::size_t j = 0; j < count - i; ++j)
            tail[j] = part[j];
    }
    const Vec all = (chains[0] + chains[1]) + (chains[2] + chains[3]) + tail;
    double total = 0.0;
    for (int j = 0; j < kLanes; ++j)
        total += all[j];
    return total;
}

ElementwiseKernels::Moments moments(const float* values, std::size_t count)
{
    // About the first value, then about the float nearest the mean: a mean far larger than the spread costs
    // no precision. The float mean is off the exact one by delta, made up for in the squared deviation.
    const Vec first = splat(values[0]);
    const double offset = lane_sum(values, count, [&](Vec v) { return v - first; });
    ElementwiseKernels::Moments result;
    result.mean = double(values[0]) + offset / double(count);
    const float rounded = float(result.mean);
    const Vec centre = splat(rounded);
    const double squares = lane_sum(values, count, [&](Vec v) { return (v - centre) * (v - centre); });
    const double delta = result.mean - double(rounded);
    result.squared_deviation = squares - double(count) * delta * delta;
    if (result.squared_deviation < 0.0)
        result.squared_deviation = 0.0;
    return result;
}

void normalise(const float* src, float* dst, std::size_t count, float mean, float scale, float shift,
               bool then_swish)
{
    const Vec m = splat(mean), s = splat(scale), b = splat(shift);
    if (then_swish)
        each_vector(src, dst, count, [&](Vec v) { return swish_of((v - m) * s + b); });
    else
        each_vector(src, dst, count, [&](Vec v) { return (v - m) * s + b; });
}

void scale_shift_leaky(float* values, std::size_t count, float scale, float shift, float slope)
{
    const Vec s = splat(scale), b = splat(shift), negative = splat(slope), zero = {};
    each_vector(values, values, count, [&](Vec v) {
        v = v * s + b;
        return v < zero ? v * negative : v;
    });
}

void add(float* values, const float* other, std::size_t count)
{
    std::size_t i = 0;
    for (; i + kLanes <= count; i += kLanes)
        store(values + i, load(values + i) + load(other + i));
    for (; i < count; ++i)
        values[i] += other[i];
}

void multiply_add(float* values, const float* scale, const float* shift, std::size_t count)
{
    std::size_t i = 0;
    for (; i + kLanes <= count; i += kLanes)
        store(values + i, load(values + i) * load(scale + i) + load(shift + i));
    for (; i < count; ++i)
        values[i] = values[i] * scale[i] + shift[i];
}

// Lanes of two vectors side by side, a b a b ...: from the first half of each, or from the second.
template <int... I> inline Vec zip_low(Vec a, Vec b, std::integer_sequence<int, I...>)
{
    return __builtin_shufflevector(a, b, ((I % 2) * kLanes + I / 2)...);
}
template <int... I> inline Vec zip_high(Vec a, Vec b, std::integer_sequence<int, I...>)
{
    return __builtin_shufflevector(a, b, ((I % 2) * kLanes + kLanes / 2 + I / 2)...);
}

// The horizontal half of the 2x enlargement: output 2x + 1 leans 3/4 on source x, output 2x + 2 on source
// x + 1; the borders repeat the edge value exactly.
inline void widen_row(const float* in, int width, float* out)
{
    out[0] = in[0];
    const Vec near = splat(0.75f), far = splat(0.25f);
    constexpr std::make_integer_sequence<int, kLanes> lanes{};
    int x = 0;
    for (; x + kLanes < width; x += kLanes) {
        const Vec a = load(in + x), b = load(in + x + 1);
        const Vec left = near * a + far * b, right = far * a + near * b;
        store(out + 2 * x + 1, zip_low(left, right, lanes));
        store(out + 2 * x + 1 + kLanes, zip_high(left, right, lanes));
    }
    for (; x + 1 < width; ++x) {
        out[2 * x + 1] = 0.75f * in[x] + 0.25f * in[x + 1];
        out[2 * x + 2] = 0.25f * in[x] + 0.75f * in[x + 1];
    }
    out[2 * width - 1] = in[width - 1];
}

void upsample2_row(const float* plane, int height, int width, int y, float* scratch, float* out)
{
    // Output row y sits at source row (y + 0.5) / 2 - 0.5: between i - 1 and i for y = 2i, i and i + 1 for
    // y = 2i + 1, weighted 1/4 : 3/4 towards the nearer.
    const int near = y / 2;
    const int far = (y % 2 == 0) ? near - 1 : near + 1;
    const float* a = plane + std::size_t(near) * width;
    if (far < 0 || far >= height) {
        widen_row(a, width, out);
        return;
    }
    const float* b = plane + std::size_t(far) * width;
    const Vec heavy = splat(0.75f), light = splat(0.25f);
    int x = 0;
    for (; x + kLanes <= width; x += kLanes)
        store(scratch + x, heavy * load(a + x) + light * load(b + x));
    for (; x < width; ++x)
        scratch[x] = 0.75f * a[x] + 0.25f * b[x];
    widen_row(scratch, width, out);
}

inline ElementwiseKernels table(const char* name)
{
    return ElementwiseKernels{name, moments, normalise, scale_shift_leaky, add, multiply_add, upsample2_row};
}
