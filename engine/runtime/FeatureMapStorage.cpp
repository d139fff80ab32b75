#include "runtime/FeatureMapStorage.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

// Below this the C library serves maps from its heap, pages already touched.
constexpr std::size_t kLargeBytes = std::size_t(4) << 20;
// Enough for a chain of layers with a side branch: the maps just given back and the ones before.
constexpr std::size_t kKept = 3;

// Gives the whole pages within [begin, begin + count) back; they read as zeros if touched again.
void release_pages([[maybe_unused]] float* begin, [[maybe_unused]] std::size_t count)
{
#if defined(__linux__)
    constexpr std::uintptr_t page = 4096;
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) & ~(page - 1);
    const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(begin + count) & ~(page - 1);
    if (last > first)
        madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
#endif
}

void advise_huge_pages([[maybe_unused]] const float* begin, [[maybe_unused]] std::size_t count)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t page = 4096;
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) & ~(page - 1);
    const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(begin + count) & ~(page - 1);
    // Advice only: where it is refused the map simply has ordinary pages.
    if (last > first)
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

std::mutex kept_mutex;
std::vector<std::vector<float>>& kept()
{
    static std::vector<std::vector<float>> storage;
    return storage;
}

// The smallest kept block with room for `count` floats, resized to it, or none (the kept blocks freed
// then, before a new block is made).
std::vector<float> take_kept(std::size_t count)
{
    std::vector<std::vector<float>> dropped;
    std::vector<float> found;
    {
        const std::lock_guard<std::mutex> lock(kept_mutex);
        auto& blocks = kept();
        // Among equal ones the latest given back, whose pages are the likeliest still in the cache.
        auto best = blocks.rend();
        for (auto b = blocks.rbegin(); b != blocks.rend(); ++b)
            if (b->capacity() >= count && (best == blocks.rend() || b->capacity() < best->capacity()))
                best = b;
        if (best != blocks.rend()) {
            found = std::move(*best);
            blocks.erase(std::next(best).base());
        } else {
            dropped.swap(blocks);
        }
    }
    // Within the capacity: no new storage, and only values past the old size are written.
    if (!found.empty() || found.capacity() > 0)
        found.resize(count);
    return found;
}

FeatureMap make(int channels, int height, int width, bool zeroed)
{
    FeatureMap map;
    map.channels = channels;
    map.height = height;
    map.width = width;
    const std::size_t count = std::size_t(channels) * height * width;
    if (count * sizeof(float) >= kLargeBytes) {
        map.data = take_kept(count);
        if (!map.data.empty()) {
            if (zeroed)
                std::fill(map.data.begin(), map.data.end(), 0.0f);
            return map;
        }
        // Reserved but not yet touched, so the advice comes before the first page fault.
        map.data.reserve(count);
        advise_huge_pages(map.data.data(), count);
    }
    map.data.resize(count);
    return map;
}

} // namespace

FeatureMap make_feature_map(int channels, int height, int width)
{
    return make(channels, height, width, true);
}

FeatureMap make_feature_map_for_overwrite(int channels, int height, int width)
{
    return make(channels, height, width, false);
}

void recycle_feature_map(FeatureMap&& map)
{
    std::vector<float> block = std::move(map.data);
    map = FeatureMap();
    if (block.size() * sizeof(float) < kLargeBytes)
        return;
    std::vector<float> dropped;
    const std::lock_guard<std::mutex> lock(kept_mutex);
    auto& blocks = kept();
    if (blocks.size() >= kKept) {
        dropped = std::move(blocks.front());
        blocks.erase(blocks.begin());
    }
    blocks.push_back(std::move(block));
}

void release_kept_feature_maps()
{
    std::vector<std::vector<float>> dropped;
    const std::lock_guard<std::mutex> lock(kept_mutex);
    dropped.swap(kept());
}

void replace_feature_map(FeatureMap& x, FeatureMap&& next)
{
    FeatureMap old = std::move(x);
    x = std::move(next);
    recycle_feature_map(std::move(old));
}

void keep_first_planes(FeatureMap& map, int channels)
{
    if (channels < 0 || channels > map.channels)
        return;
    const std::size_t kept_count = std::size_t(channels) * map.plane_size();
    release_pages(map.data.data() + kept_count, map.data.size() - kept_count);
    map.data.resize(kept_count);
    map.channels = channels;
}
