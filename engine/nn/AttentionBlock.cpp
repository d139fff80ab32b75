#include "nn/AttentionBlock.h"

#include "nn/FastExp.h"
#include "tensor/ParameterSchema.h"
#include "tensor/ParameterSet.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace {

// Each row of a rows x columns matrix becomes its softmax.
void softmax_rows(float* matrix, int rows, int columns)
{
    for (int r = 0; r < rows; ++r) {
        float* row = matrix + std::size_t(r) * columns;
        float highest = row[0];
        for (int c = 1; c < columns; ++c)
            highest = row[c] > highest ? row[c] : highest;
        for (int c = 0; c < columns; ++c)
            row[c] = fast_exp(row[c] - highest);
        double total = 0.0;
        for (int c = 0; c < columns; ++c)
            total += row[c];
        const float inverse = float(1.0 / total);
        for (int c = 0; c < columns; ++c)
            row[c] *= inverse;
    }
}

} // namespace

AttentionBlock AttentionBlock::take(ParameterSet& parameters, const std::string& prefix)
{
    AttentionBlock block;
    block.norm1_ = GroupNorm::take(parameters, prefix + ".norm1");
    block.norm2_ = GroupNorm::take(parameters, prefix + ".norm2");
    block.q_ = Conv2d::take_same(parameters, prefix + ".q");
    block.k_ = Conv2d::take_same(parameters, prefix + ".k");
    block.v_ = Conv2d::take_same(parameters, prefix + ".v");
    block.proj_out_ = Conv2d::take_same(parameters, prefix + ".proj_out");
    return block;
}

void AttentionBlock::expect(ParameterSchema& schema, const std::string& prefix, int channels)
{
    for (const char* norm : {".norm1", ".norm2"})
        GroupNorm::expect(schema, prefix + norm, channels);
    for (const char* conv : {".q", ".k", ".v", ".proj_out"})
        Conv2d::expect(schema, prefix + conv, channels, channels, 1);
}

FeatureMap AttentionBlock::forward(ExecutionContext& context, const FeatureMap& input,
                                   const FeatureMap* query_source) const
{
    const int channels = input.channels;
    if (channels % kHeads != 0)
        throw std::invalid_argument("attention channels are not a multiple of the head count");
    if (query_source && (query_source->channels != channels || query_source->height != input.height ||
                         query_source->width != input.width))
        throw std::invalid_argument("attention inputs differ in shape");

    const int positions = int(input.plane_size());
    const int head_size = channels / kHeads;
    FeatureMap attended(channels, input.height, input.width);
    {
        const FeatureMap a = norm1_.forward(context, input, false);
        const FeatureMap q = query_source ? q_.forward(context, norm2_.forward(context, *query_source, false))
                                          : q_.forward(context, a);
        const FeatureMap k = k_.forward(context, a);
        const FeatureMap v = v_.forward(context, a);
        std::vector<float> weights(std::size_t(positions) * positions);
        const float scale = float(1.0 / std::sqrt(double(head_size)));
        for (int h = 0; h < kHeads; ++h) {
            const float* qh = q.plane(h * head_size);
            const float* kh = k.plane(h * head_size);
            const float* vh = v.plane(h * head_size);
            // weights[i][j] = q_i . k_j / sqrt(head size): the head's channels are rows, positions columns.
            cblas_sgemm(CblasRowMajor, CblasTrans, CblasNoTrans, positions, positions, head_size, scale, qh,
                        positions, kh, positions, 0.0f, weights.data(), positions);
            softmax_rows(weights.data(), positions, positions);
            // out[c][i] = sum over j of v[c][j] weights[i][j].
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, head_size, positions, positions, 1.0f, vh,
                        positions, weights.data(), positions, 0.0f, attended.plane(h * head_size), positions);
        }
    }
    return proj_out_.forward(context, attended, adding_rows_of(input));
}
