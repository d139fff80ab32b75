#pragma once

#include "TestContext.h"
#include "tensor/FeatureMap.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

// Inputs and references shared by the engine's tests, written once so every test draws the same values
// for the same seed and reads the reference dumps the same way.

// Uniform values from a fixed seed: repeatable inputs without storing them.
inline std::vector<float> random_values(std::size_t count, unsigned seed, float low = -1.0f,
                                        float high = 1.0f)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(low, high);
    std::vector<float> values(count);
    for (float& v : values)
        v = value(random);
    return values;
}

// Normally distributed values about `centre` from a fixed seed.
inline std::vector<float> normal_values(std::size_t count, float centre, float spread, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<float> value(centre, spread);
    std::vector<float> values(count);
    for (float& v : values)
        v = value(random);
    return values;
}

// A map of uniform values in [-1, 1), drawn plane after plane, row after row.
inline FeatureMap random_map(int channels, int height, int width, unsigned seed)
{
    FeatureMap map(channels, height, width);
    const std::vector<float> values = random_values(map.data.size(), seed);
    map.data.assign(values.begin(), values.end());
    return map;
}

inline // Rows [first, first + count) of every plane of map, clipped to the map.
FeatureMap rows_of(const FeatureMap& map, int first, int count)
{
    first = std::max(0, first);
    count = std::min(map.height, first + count) - first;
    FeatureMap band(map.channels, count, map.width);
    for (int c = 0; c < map.channels; ++c)
        std::copy(map.plane(c) + std::size_t(first) * map.width,
                  map.plane(c) + std::size_t(first + count) * map.width, band.plane(c));
    return band;
}

// Bilinear resampling by `factor` from the definition: source coordinate (dst + 0.5) / factor - 0.5,
// clamped at the borders. Kept apart from the engine's own resampling so the two can be compared.
inline double resampled(const FeatureMap& map, int c, int y, int x, double factor)
{
    const auto source = [factor](int dst, int size, int& low, int& high, double& weight) {
        const double at = std::max(0.0, (dst + 0.5) / factor - 0.5);
        low = std::min(int(at), size - 1);
        high = std::min(low + 1, size - 1);
        weight = at - low;
    };
    int y0, y1, x0, x1;
    double wy, wx;
    source(y, map.height, y0, y1, wy);
    source(x, map.width, x0, x1, wx);
    const auto at = [&](int yy, int xx) { return double(map.plane(c)[std::size_t(yy) * map.width + xx]); };
    return (1 - wy) * ((1 - wx) * at(y0, x0) + wx * at(y0, x1)) +
           wy * ((1 - wx) * at(y1, x0) + wx * at(y1, x1));
}

// The floats of a reference dump (*.expected.f32: raw float32 in the machine's order, as the fixtures
// were written). Empty when the file cannot be read or does not hold whole floats, so the caller's size
// check fails.
inline std::vector<float> read_f32(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    if (bytes.isEmpty() || bytes.size() % qsizetype(sizeof(float)) != 0)
        return {};
    std::vector<float> values(std::size_t(bytes.size()) / sizeof(float));
    std::memcpy(values.data(), bytes.constData(), values.size() * sizeof(float));
    return values;
}

// A reference dump as a map of the given shape; empty when the file holds any other number of floats.
inline FeatureMap read_f32(const QString& path, int channels, int height, int width)
{
    FeatureMap map(channels, height, width);
    std::vector<float> values = read_f32(path);
    if (values.size() != map.data.size())
        return {};
    map.data.assign(values.begin(), values.end());
    return map;
}
