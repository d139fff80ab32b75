#pragma once

#include "runtime/FeatureMapStorage.h"
#include "runtime/ScratchArena.h"
#include "runtime/WorkerThreads.h"
#include "tensor/FeatureMap.h"

#include <functional>
#include <vector>

// Everything a network run needs besides its weights: the worker threads, the scratch memory and the
// feature-map storage (one FeatureMapRegion holds both). Whoever runs a network makes one and passes it to
// every layer call; the layers keep no state of their own between calls, so one loaded network can run in
// several contexts, and two contexts share nothing. A context runs one network call at a time (its sections
// may nest).
class ExecutionContext
{
public:
    // `workers`: the threads a parallel section runs on (at least 1); programs take it from ThreadBudget.
    explicit ExecutionContext(int workers = 1);
    ExecutionContext(const ExecutionContext&) = delete;
    ExecutionContext& operator=(const ExecutionContext&) = delete;

    // The workers a section started now gets: the context's count, 1 inside a section.
    int workers() const { return threads_.workers(); }
    const WorkerThreads& threads() const { return threads_; }

    // See WorkerThreads.
    void run(const std::function<void(int worker, int workers)>& body, int max_workers = 1 << 16) const
    {
        threads_.run(body, max_workers);
    }
    void for_each(int count, const std::function<void(int worker)>& setup,
                  const std::function<void(int item, int worker)>& body) const
    {
        threads_.for_each(count, setup, body);
    }
    void parallel_for(int count, const std::function<void(int begin, int end)>& body) const
    {
        threads_.parallel_for(count, body);
    }

    // One arena of the context's scratch memory, and one for each worker a section started now gets.
    ScratchArena::Lease scratch_lease() { return ScratchArena::Lease(scratch_); }
    std::vector<ScratchArena::Lease> scratch_leases();

    // See FeatureMapStorage.
    FeatureMap make_feature_map(int channels, int height, int width)
    {
        return maps_.make(channels, height, width);
    }
    FeatureMap make_feature_map_for_overwrite(int channels, int height, int width)
    {
        return maps_.make_for_overwrite(channels, height, width);
    }
    void recycle_feature_map(FeatureMap&& map) { maps_.recycle(std::move(map)); }
    // Replaces x by next, recycling x's storage.
    void replace_feature_map(FeatureMap& x, FeatureMap&& next);

    // The region the context's maps live in (figures for tests and benchmarks).
    const FeatureMapRegion& region() const { return maps_.region(); }

private:
    WorkerThreads threads_;
    FeatureMapStorage maps_;
    ScratchArena::Pool scratch_; // in maps_'s region
};
