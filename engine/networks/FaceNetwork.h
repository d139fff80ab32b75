#pragma once

#include "runtime/Cancellation.h"
#include "tensor/FeatureMap.h"

#include <cstdint>
#include <memory>
#include <string>

class ExecutionContext;

class ParameterSet;

// A face-restoration network: a 3 x 512 x 512 face (R, G, B, each in [-1, 1]) in, the restored face out
// (same layout, not yet clamped). Sizes come from the loaded parameters, so narrow test networks run too.
class FaceNetwork
{
public:
    virtual ~FaceNetwork() = default;

    // Asks `cancel` between layers; throws Cancelled when it says stop.
    virtual FeatureMap restore(ExecutionContext& context, const FeatureMap& face,
                               const Cancellation& cancel) const = 0;
};

struct FaceNetworkOptions
{
    // The clean network adds fresh noise to every style layer, as the original does; seeded from the face
    // itself so the same picture gives the same result. Off: no noise at all (tests compare against fixed
    // outputs this way).
    bool noise = true;
    // The side of the faces the network will be given. A network made for another size, or one whose cost
    // at this size goes beyond FaceNetworkLimits, is refused when it is built.
    int face_size = 512;
};

// What a loaded network may cost per face, from the largest real layouts: RestoreFormer's widest feature
// map (128 channels at 512 x 512) and its attention over 16 x 16 positions. Layouts legal by shape alone can
// ask for far more (fewer levels, wider maps of stride-0 weights), so the networks check their sizes against
// these when they are built.
struct FaceNetworkLimits
{
    static constexpr std::int64_t max_map_values = std::int64_t(128) * 512 * 512;
    static constexpr std::int64_t max_attention_positions = 16 * 16;

    // Throws std::runtime_error naming `parameter` (the one that gives the width) when `channels` maps of
    // side x side would hold more than max_map_values.
    static void check_map(const std::string& parameter, std::int64_t channels, std::int64_t side);
};

// Throws std::runtime_error naming the first parameter that holds a NaN or an infinity: such a network
// would only ever give a black or empty face.
void check_finite(const ParameterSet& parameters);

// Throws std::runtime_error naming `face` when the network's result holds a NaN or an infinity.
void check_finite_result(const FeatureMap& result, const std::string& face);

// Builds the network of `arch` ("clean" or "RestoreFormer") from the checkpoint's parameters. Throws
// std::runtime_error naming the first parameter that is missing, extra or of the wrong shape.
std::unique_ptr<FaceNetwork> make_face_network(const std::string& arch, ParameterSet parameters,
                                               const FaceNetworkOptions& options);
