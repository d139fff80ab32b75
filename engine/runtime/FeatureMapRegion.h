#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

// The memory one context's large feature maps live in. A network run asks for the same maps in the same
// order every time, so the region learns each run's plan: between two moments when no map is out (one
// run, say one restore), it records what was asked for and when it was given back, and at the end it lays
// those maps out in one block (largest first, each at the lowest place free for its whole lifetime) and
// keeps that block. The next run that asks for the same sizes gets them at the planned places, in pages
// already faulted in and zeroed by the system once, instead of the system mapping and zeroing new ones for
// every map. A run no plan agrees with (the first, another kind) takes memory of its own for each map,
// mapped from the system and given back whole, leaving the block untouched, and is planned at its end; a
// run that strays from its plan midway puts what the plan does not cover in a free stretch of the block if
// one is large enough, else in memory of its own, and is planned afresh.
//
// The block is as large as the largest run's plan, which is that run's maps at their peak, or close to it;
// it grows only at the end of a run, when no map is out, the old block freed before the new one is made,
// and only ever to a size that run has just held (so it works under an address-space cap too). Without a
// block (none yet, or it could not be made) maps simply take memory of their own. Thread-safe.
class FeatureMapRegion
{
public:
    // Smaller blocks are plain heap memory: the C library keeps such pages touched anyway.
    static constexpr std::size_t min_bytes = std::size_t(64) << 10;

    FeatureMapRegion() = default;
    ~FeatureMapRegion();
    FeatureMapRegion(const FeatureMapRegion&) = delete;
    FeatureMapRegion& operator=(const FeatureMapRegion&) = delete;

    // Uninitialised memory for `bytes`, aligned to a cache line; throws std::bad_alloc.
    void* allocate(std::size_t bytes);
    // `bytes` as given to allocate.
    void deallocate(void* block, std::size_t bytes) noexcept;

    // The block `block` came from allocate is used no further than `from` from now on: [from, from + bytes)
    // is free for other blocks (the plan counts on it from here), and its whole pages go back to the system
    // where it allows that (Linux) when the block is memory of its own; the planned block keeps its pages,
    // for the next run.
    void release_pages(const void* block, void* from, std::size_t bytes);
    // The same for memory of any other kind.
    static void release_pages_of(void* from, std::size_t bytes);
    // Whole pages of [from, from + bytes), inside the block `block` came from allocate, that hold nothing
    // needed any more go back to the system as release_pages() gives them, when the block is memory of its
    // own; a place in the planned block keeps them, and the plan is unchanged either way.
    void release_inner_pages(const void* block, void* from, std::size_t bytes);
    // The block `block` came from allocate, of `bytes`, in ordinary pages rather than huge ones where it is
    // memory of its own not yet touched (Linux): for a map written part by part, so that a part takes
    // memory only once written. A place in the planned block keeps its pages.
    void prefer_small_pages(const void* block, std::size_t bytes);

    // Figures for tests and benchmarks: the block's size, and the blocks ever given memory of their own.
    std::size_t planned_bytes() const;
    std::size_t unplanned_allocations() const;

private:
    struct Placed
    {
        std::size_t offset, bytes;
        int index; // in this run's order of requests
    };
    struct Outside
    {
        void* block;
        int index;
    };
    struct Plan
    {
        std::vector<std::size_t> bytes, offsets;
        std::size_t size = 0;
    };

    bool fits_at(std::size_t offset, std::size_t bytes) const;
    bool first_fit(std::size_t bytes, std::size_t& offset) const;
    void place(std::size_t offset, std::size_t bytes, int index);
    void end_of_run();
    Plan planned() const;
    void grow_block(std::size_t size);

    mutable std::mutex mutex_;
    char* block_ = nullptr; // aligned start of the block
    std::size_t block_bytes_ = 0;
    std::vector<Placed> placed_; // the maps out in the block, by offset
    std::vector<Outside> outside_;
    std::size_t unplanned_ = 0;

    // The run so far: each request's size, when it came and when it went back (-1: still out).
    std::vector<std::size_t> sizes_;
    std::vector<int> starts_, ends_;
    // When a request was cut down to its first kept_ bytes (-1: never).
    std::vector<int> shrinks_;
    std::vector<std::size_t> kept_;
    int events_ = 0;
    bool followed_plan_ = true;
    bool traced_ = true;          // false once a run grew too long to keep track of
    std::vector<int> candidates_; // plans that agree with the run so far
    std::vector<Plan> plans_;     // the most recent last
};
