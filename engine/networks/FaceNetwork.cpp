#include "networks/FaceNetwork.h"

#include "networks/CleanNetwork.h"
#include "networks/RestoreFormerNetwork.h"
#include "tensor/ParameterSet.h"

#include <stdexcept>
#include <utility>

std::unique_ptr<FaceNetwork> make_face_network(const std::string& arch, ParameterSet parameters,
                                               const FaceNetworkOptions& options)
{
    if (arch == "clean")
        return std::make_unique<CleanNetwork>(std::move(parameters), options);
    if (arch == "RestoreFormer")
        return std::make_unique<RestoreFormerNetwork>(std::move(parameters));
    throw std::runtime_error("unknown face-restoration architecture \"" + arch +
                             "\"; expected \"clean\" or \"RestoreFormer\"");
}
