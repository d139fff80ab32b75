#include "SuperResolutionNetwork.h"

#include "CompactNetwork.h"
#include "RrdbNetwork.h"
#include "tensor/ParameterSet.h"

std::unique_ptr<SuperResolutionNetwork> SuperResolutionNetwork::make(Layout layout, ParameterSet parameters)
{
    if (layout == Layout::Rrdb)
        return std::make_unique<RrdbNetwork>(std::move(parameters));
    return std::make_unique<CompactNetwork>(std::move(parameters));
}
