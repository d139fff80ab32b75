#include "runtime/FeatureMapRegion.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <numeric>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace {

constexpr std::size_t kAlignment = 64;
// Kinds of run remembered (a network's levels, a parse, a detection, a tile size ...), the least recent
// dropped first.
constexpr std::size_t kPlans = 64;
// Requests of one run kept track of; a run longer than this is not planned.
constexpr std::size_t kTracedRequests = 4096;

std::size_t rounded(std::size_t bytes)
{
    return (bytes + kAlignment - 1) / kAlignment * kAlignment;
}

void advise_huge_pages([[maybe_unused]] void* begin, [[maybe_unused]] std::size_t bytes)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t page = 4096;
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) & ~(page - 1);
    const std::uintptr_t last = (reinterpret_cast<std::uintptr_t>(begin) + bytes) & ~(page - 1);
    // Advice only: where it is refused the memory simply has ordinary pages.
    if (last > first)
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

// Memory of its own, mapped from the system and given back to it whole when freed: from the C library's
// heap, freed blocks would stay there between other blocks and hold the process's peak above what is out.
void* own_memory(std::size_t bytes)
{
#if defined(_WIN32)
    void* block = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!block)
        throw std::bad_alloc();
#else
    void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        throw std::bad_alloc();
    // Not yet touched, so the advice comes before the first page fault.
    advise_huge_pages(block, bytes);
#endif
    return block;
}

void free_own_memory(void* block, [[maybe_unused]] std::size_t bytes)
{
#if defined(_WIN32)
    VirtualFree(block, 0, MEM_RELEASE);
#else
    munmap(block, bytes);
#endif
}

} // namespace

FeatureMapRegion::~FeatureMapRegion()
{
    if (block_)
        free_own_memory(block_, block_bytes_);
}

void* FeatureMapRegion::allocate(std::size_t bytes)
{
    if (bytes < min_bytes)
        return ::operator new(bytes, std::align_val_t(kAlignment));
    const std::size_t size = rounded(bytes);
    const std::lock_guard<std::mutex> lock(mutex_);
    if (placed_.empty() && outside_.empty()) {
        // A new run: every plan may be the one it follows.
        sizes_.clear();
        starts_.clear();
        ends_.clear();
        shrinks_.clear();
        kept_.clear();
        events_ = 0;
        followed_plan_ = true;
        traced_ = true;
        candidates_.resize(plans_.size());
        std::iota(candidates_.begin(), candidates_.end(), 0);
    }
    const int index = int(sizes_.size());
    if (traced_ && sizes_.size() < kTracedRequests) {
        sizes_.push_back(size);
        starts_.push_back(events_++);
        ends_.push_back(-1);
        shrinks_.push_back(-1);
        kept_.push_back(size);
    } else {
        traced_ = false;
    }
    candidates_.erase(std::remove_if(candidates_.begin(), candidates_.end(),
                                     [&](int p) {
                                         const Plan& plan = plans_[std::size_t(p)];
                                         return std::size_t(index) >= plan.bytes.size() ||
                                                plan.bytes[std::size_t(index)] != size;
                                     }),
                      candidates_.end());
    if (!candidates_.empty()) {
        const std::size_t offset = plans_[std::size_t(candidates_.front())].offsets[std::size_t(index)];
        // The plan's place is checked, not trusted: a run that went otherwise so far may still hold it.
        if (fits_at(offset, size)) {
            place(offset, size, index);
            return block_ + offset;
        }
    }
    followed_plan_ = false;
    std::size_t offset = 0;
    if (!candidates_.empty() && first_fit(size, offset)) {
        place(offset, size, index);
        return block_ + offset;
    }
    void* block = own_memory(size);
    try {
        outside_.push_back({block, index});
    } catch (...) {
        free_own_memory(block, size);
        throw;
    }
    ++unplanned_;
    return block;
}

void FeatureMapRegion::deallocate(void* block, std::size_t bytes) noexcept
{
    if (bytes < min_bytes) {
        ::operator delete(block, std::align_val_t(kAlignment));
        return;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    int index = -1;
    const char* at = static_cast<const char*>(block);
    if (block_ && at >= block_ && at < block_ + block_bytes_) {
        const std::size_t offset = std::size_t(at - block_);
        const auto found = std::lower_bound(placed_.begin(), placed_.end(), offset,
                                            [](const Placed& p, std::size_t o) { return p.offset < o; });
        if (found != placed_.end() && found->offset == offset) {
            index = found->index;
            placed_.erase(found);
        }
    } else {
        const auto found = std::find_if(outside_.begin(), outside_.end(),
                                        [&](const Outside& o) { return o.block == block; });
        if (found != outside_.end()) {
            index = found->index;
            outside_.erase(found);
        }
        free_own_memory(block, rounded(bytes));
    }
    if (traced_ && index >= 0 && std::size_t(index) < ends_.size())
        ends_[std::size_t(index)] = events_++;
    if (placed_.empty() && outside_.empty())
        end_of_run();
}

void FeatureMapRegion::release_pages(const void* block, void* from, std::size_t bytes)
{
    const char* at = static_cast<const char*>(block);
    const std::size_t kept = std::max(kAlignment, rounded(std::size_t(static_cast<const char*>(from) - at)));
    bool planned = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        int index = -1;
        if (block_ && at >= block_ && at < block_ + block_bytes_) {
            planned = true;
            const std::size_t offset = std::size_t(at - block_);
            const auto found = std::lower_bound(placed_.begin(), placed_.end(), offset,
                                                [](const Placed& p, std::size_t o) { return p.offset < o; });
            if (found != placed_.end() && found->offset == offset) {
                index = found->index;
                found->bytes = std::min(found->bytes, kept);
            }
        } else {
            const auto found =
                std::find_if(outside_.begin(), outside_.end(), [&](const Outside& o) { return o.block == block; });
            if (found != outside_.end())
                index = found->index;
        }
        if (traced_ && index >= 0 && std::size_t(index) < shrinks_.size() && shrinks_[std::size_t(index)] < 0 &&
            kept < kept_[std::size_t(index)]) {
            shrinks_[std::size_t(index)] = events_++;
            kept_[std::size_t(index)] = kept;
        }
    }
    if (!planned)
        release_pages_of(from, bytes);
}

void FeatureMapRegion::release_inner_pages(const void* block, void* from, std::size_t bytes)
{
    const char* at = static_cast<const char*>(block);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (block_ && at >= block_ && at < block_ + block_bytes_)
            return;
    }
    release_pages_of(from, bytes);
}

void FeatureMapRegion::prefer_small_pages([[maybe_unused]] const void* block,
                                          [[maybe_unused]] std::size_t bytes)
{
#if defined(__linux__) && defined(MADV_NOHUGEPAGE)
    const char* at = static_cast<const char*>(block);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (bytes < min_bytes || (block_ && at >= block_ && at < block_ + block_bytes_))
            return;
    }
    // Own memory starts on a page: see own_memory.
    madvise(const_cast<char*>(at), bytes / 4096 * 4096, MADV_NOHUGEPAGE);
#endif
}

void FeatureMapRegion::release_pages_of([[maybe_unused]] void* from, [[maybe_unused]] std::size_t bytes)
{
#if defined(__linux__)
    constexpr std::uintptr_t page = 4096;
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(from) + page - 1) & ~(page - 1);
    const std::uintptr_t last = (reinterpret_cast<std::uintptr_t>(from) + bytes) & ~(page - 1);
    if (last > first)
        madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
#endif
}

std::size_t FeatureMapRegion::planned_bytes() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return block_bytes_;
}

std::size_t FeatureMapRegion::unplanned_allocations() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return unplanned_;
}

bool FeatureMapRegion::fits_at(std::size_t offset, std::size_t bytes) const
{
    if (!block_ || offset + bytes > block_bytes_)
        return false;
    // placed_ is sorted by offset: only the neighbours around `offset` can overlap.
    const auto next = std::lower_bound(placed_.begin(), placed_.end(), offset,
                                       [](const Placed& p, std::size_t o) { return p.offset < o; });
    if (next != placed_.end() && next->offset < offset + bytes)
        return false;
    return next == placed_.begin() || std::prev(next)->offset + std::prev(next)->bytes <= offset;
}

bool FeatureMapRegion::first_fit(std::size_t bytes, std::size_t& offset) const
{
    if (!block_)
        return false;
    std::size_t free_from = 0;
    for (const Placed& p : placed_) {
        if (p.offset >= free_from + bytes)
            break;
        free_from = std::max(free_from, p.offset + p.bytes);
    }
    if (free_from + bytes > block_bytes_)
        return false;
    offset = free_from;
    return true;
}

void FeatureMapRegion::place(std::size_t offset, std::size_t bytes, int index)
{
    const auto at = std::lower_bound(placed_.begin(), placed_.end(), offset,
                                     [](const Placed& p, std::size_t o) { return p.offset < o; });
    placed_.insert(at, {offset, bytes, index});
}

void FeatureMapRegion::end_of_run()
{
    if (followed_plan_ && !candidates_.empty()) {
        // Followed: that plan is the most recent now.
        const int used = candidates_.front();
        std::rotate(plans_.begin() + used, plans_.begin() + used + 1, plans_.end());
        return;
    }
    if (!traced_ || sizes_.empty())
        return;
    try {
        Plan plan = planned();
        plans_.erase(std::remove_if(plans_.begin(), plans_.end(),
                                    [&](const Plan& p) { return p.bytes == plan.bytes; }),
                     plans_.end());
        if (plans_.size() >= kPlans)
            plans_.erase(plans_.begin());
        const std::size_t size = plan.size;
        plans_.push_back(std::move(plan));
        if (size > block_bytes_)
            grow_block(size);
    } catch (const std::bad_alloc&) {
        // Planning is an optimisation: without it the maps keep taking memory of their own.
    }
    candidates_.clear();
}

FeatureMapRegion::Plan FeatureMapRegion::planned() const
{
    // Largest first, each at the lowest offset where it overlaps no block already placed that is out at the
    // same time: the usual greedy layout, close to the peak of what is out at once. A block cut down midway
    // takes its full size until then and its kept part after.
    struct Part
    {
        int from, to;
        std::size_t bytes;
    };
    const std::size_t count = sizes_.size();
    const auto parts_of = [&](std::size_t i) {
        const int end = ends_[i] < 0 ? events_ : ends_[i];
        std::vector<Part> parts;
        if (shrinks_[i] >= 0) {
            parts.push_back({starts_[i], shrinks_[i], sizes_[i]});
            parts.push_back({shrinks_[i], end, kept_[i]});
        } else {
            parts.push_back({starts_[i], end, sizes_[i]});
        }
        return parts;
    };
    std::vector<int> order(count);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return sizes_[std::size_t(a)] > sizes_[std::size_t(b)]; });
    Plan plan;
    plan.bytes = sizes_;
    plan.offsets.assign(count, 0);
    std::vector<int> done;
    // Offsets o the block may not take: low <= o < high.
    std::vector<std::pair<long long, long long>> forbidden;
    std::vector<long long> candidates;
    for (int i : order) {
        const std::vector<Part> mine = parts_of(std::size_t(i));
        forbidden.clear();
        for (int j : done) {
            const long long other = (long long)plan.offsets[std::size_t(j)];
            for (const Part& b : parts_of(std::size_t(j)))
                for (const Part& a : mine)
                    if (a.from < b.to && b.from < a.to)
                        forbidden.emplace_back(other - (long long)a.bytes + 1, other + (long long)b.bytes);
        }
        // The lowest of 0 and the ends of the forbidden ranges that none of them holds.
        candidates.assign(1, 0);
        for (const auto& range : forbidden)
            candidates.push_back(range.second);
        std::sort(candidates.begin(), candidates.end());
        long long offset = 0;
        for (const long long candidate : candidates) {
            const bool free = std::none_of(forbidden.begin(), forbidden.end(), [&](const auto& range) {
                return candidate >= range.first && candidate < range.second;
            });
            if (free) {
                offset = candidate;
                break;
            }
        }
        plan.offsets[std::size_t(i)] = std::size_t(offset);
        plan.size = std::max(plan.size, std::size_t(offset) + sizes_[std::size_t(i)]);
        done.push_back(i);
    }
    return plan;
}

void FeatureMapRegion::grow_block(std::size_t size)
{
    // No map is out: the old block goes first, so the two are never held together.
    if (block_)
        free_own_memory(block_, block_bytes_);
    block_ = nullptr;
    block_bytes_ = 0;
    try {
        block_ = static_cast<char*>(own_memory(size));
        block_bytes_ = size;
    } catch (const std::bad_alloc&) {
        // Without a block the maps take memory of their own, as before any plan.
    }
}
