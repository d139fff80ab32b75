#pragma once

#include "runtime/Cancellation.h"
#include "tensor/FeatureMap.h"

#include <memory>
#include <string>

class ParameterSet;

// A face-restoration network: a 3 x 512 x 512 face (R, G, B, each in [-1, 1]) in, the restored face out
// (same layout, not yet clamped). Sizes come from the loaded parameters, so narrow test networks run too.
class FaceNetwork
{
public:
    virtual ~FaceNetwork() = default;

    // Asks `cancel` between layers; throws Cancelled when it says stop.
    virtual FeatureMap restore(const FeatureMap& face, const Cancellation& cancel) const = 0;
};

struct FaceNetworkOptions
{
    // The clean network adds fresh noise to every style layer, as the original does; seeded from the face
    // itself so the same picture gives the same result. Off: no noise at all (tests compare against fixed
    // outputs this way).
    bool noise = true;
};

// Builds the network of `arch` ("clean" or "RestoreFormer") from the checkpoint's parameters. Throws
// std::runtime_error naming the first parameter that is missing, extra or of the wrong shape.
std::unique_ptr<FaceNetwork> make_face_network(const std::string& arch, ParameterSet parameters,
                                               const FaceNetworkOptions& options);
