#pragma once

#include <cstddef>
#include <memory>

// Working memory for the convolution's workers, kept between calls: a large buffer allocated afresh costs
// a page fault per 4 KiB and a zero fill every time, which the layers' own work hardly outweighs at the
// lower resolutions. Each lease takes a free arena (or a new one) and gives it back when it ends; arenas
// only grow, to the largest working set a worker has needed.
class ScratchArena
{
public:
    class Lease
    {
    public:
        Lease();
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        // At least `count` floats, uninitialised; valid until the next call or the end of the lease.
        float* floats(std::size_t count);

    private:
        std::unique_ptr<ScratchArena> arena_;
    };

    // Frees every arena no lease holds. Arenas keep the largest working set they have served, tens of MiB
    // for the wide low-resolution layers: a network calls this before the full-resolution layers, whose own
    // scratch is small and whose maps make the peak.
    static void release_idle();

    // Splits one reserved block into consecutive buffers, each starting on a cache line.
    static std::size_t padded(std::size_t count) { return (count + 15) / 16 * 16; }

private:
    std::unique_ptr<float[]> data_;
    std::size_t capacity_ = 0;
};
