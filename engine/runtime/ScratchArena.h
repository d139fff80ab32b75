#pragma once

#include "runtime/FeatureMapRegion.h"

#include <cstddef>
#include <memory>

// Working memory for the layers' workers, taken from the context's FeatureMapRegion like its maps: a run
// repeated finds its scratch at the places planned for it, in pages already faulted in (a large buffer
// allocated afresh costs a page fault per 4 KiB and a zero fill every time, which the layers' own work
// hardly outweighs at the lower resolutions), and between layers no idle scratch is held beside the maps.
class ScratchArena
{
public:
    // The scratch memory of one execution context.
    class Pool
    {
    public:
        explicit Pool(std::shared_ptr<FeatureMapRegion> region) : region_(std::move(region)) {}
        Pool(const Pool&) = delete;
        Pool& operator=(const Pool&) = delete;

    private:
        friend class ScratchArena;
        std::shared_ptr<FeatureMapRegion> region_;
    };

    // Scratch held until the lease ends.
    class Lease
    {
    public:
        explicit Lease(Pool& pool) : region_(pool.region_) {}
        ~Lease();
        Lease(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Lease& operator=(Lease&&) = delete;

        // At least `count` floats, uninitialised; valid until the next call or the end of the lease.
        float* floats(std::size_t count);

    private:
        void release() noexcept;

        std::shared_ptr<FeatureMapRegion> region_;
        float* data_ = nullptr;
        std::size_t capacity_ = 0;
    };

    // Splits one reserved block into consecutive buffers, each starting on a cache line.
    static std::size_t padded(std::size_t count) { return (count + 15) / 16 * 16; }
};
