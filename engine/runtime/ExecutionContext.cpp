#include "runtime/ExecutionContext.h"

ExecutionContext::ExecutionContext(int workers) : threads_(workers), scratch_(maps_.shared_region()) {}

std::vector<ScratchArena::Lease> ExecutionContext::scratch_leases()
{
    std::vector<ScratchArena::Lease> leases;
    const int count = workers();
    leases.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i)
        leases.emplace_back(scratch_);
    return leases;
}

void ExecutionContext::replace_feature_map(FeatureMap& x, FeatureMap&& next)
{
    FeatureMap old = std::move(x);
    x = std::move(next);
    maps_.recycle(std::move(old));
}
