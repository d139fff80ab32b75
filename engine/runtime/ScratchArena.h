#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

// Working memory for the convolution's workers, kept between calls: a large buffer allocated afresh costs
// a page fault per 4 KiB and a zero fill every time, which the layers' own work hardly outweighs at the
// lower resolutions. Each lease takes a free arena of its pool (or a new one) and gives it back when it
// ends; arenas only grow, to the largest working set a worker has needed.
class ScratchArena
{
public:
    // The arenas of one execution context.
    class Pool
    {
    public:
        Pool() = default;
        Pool(const Pool&) = delete;
        Pool& operator=(const Pool&) = delete;

        // Frees every arena no lease holds. Arenas keep the largest working set they have served, tens of
        // MiB for the wide low-resolution layers: a network calls this before the full-resolution layers,
        // whose own scratch is small and whose maps make the peak.
        void release_idle();

    private:
        friend class ScratchArena;
        std::mutex mutex_;
        std::vector<std::unique_ptr<ScratchArena>> free_;
    };

    class Lease
    {
    public:
        explicit Lease(Pool& pool);
        ~Lease();
        Lease(Lease&& other) noexcept = default;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Lease& operator=(Lease&&) = delete;

        // At least `count` floats, uninitialised; valid until the next call or the end of the lease.
        float* floats(std::size_t count);

    private:
        Pool* pool_;
        std::unique_ptr<ScratchArena> arena_;
    };

    // Splits one reserved block into consecutive buffers, each starting on a cache line.
    static std::size_t padded(std::size_t count) { return (count + 15) / 16 * 16; }

private:
    std::unique_ptr<float[]> data_;
    std::size_t capacity_ = 0;
};
