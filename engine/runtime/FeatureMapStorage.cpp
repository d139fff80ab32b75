#include "runtime/FeatureMapStorage.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

// Below this the C library serves maps from its heap, pages already touched.
constexpr std::size_t kLargeBytes = std::size_t(4) << 20;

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

} // namespace

FeatureMap make_feature_map(int channels, int height, int width)
{
    FeatureMap map;
    map.channels = channels;
    map.height = height;
    map.width = width;
    const std::size_t count = std::size_t(channels) * height * width;
    if (count * sizeof(float) >= kLargeBytes) {
        // Reserved but not yet touched, so the advice comes before the first page fault.
        map.data.reserve(count);
        advise_huge_pages(map.data.data(), count);
    }
    map.data.resize(count);
    return map;
}
