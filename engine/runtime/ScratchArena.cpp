#include "runtime/ScratchArena.h"

#include <mutex>
#include <vector>

namespace {

std::mutex pool_mutex;
std::vector<std::unique_ptr<ScratchArena>>& pool()
{
    static std::vector<std::unique_ptr<ScratchArena>> arenas;
    return arenas;
}

} // namespace

ScratchArena::Lease::Lease()
{
    const std::lock_guard<std::mutex> lock(pool_mutex);
    if (pool().empty()) {
        arena_ = std::make_unique<ScratchArena>();
    } else {
        arena_ = std::move(pool().back());
        pool().pop_back();
    }
}

ScratchArena::Lease::~Lease()
{
    const std::lock_guard<std::mutex> lock(pool_mutex);
    pool().push_back(std::move(arena_));
}

float* ScratchArena::Lease::floats(std::size_t count)
{
    if (count > arena_->capacity_) {
        arena_->data_.reset(); // the old block goes first: never both at once
        arena_->data_.reset(new float[count]);
        arena_->capacity_ = count;
    }
    return arena_->data_.get();
}

void ScratchArena::release_idle()
{
    std::vector<std::unique_ptr<ScratchArena>> idle;
    {
        const std::lock_guard<std::mutex> lock(pool_mutex);
        idle.swap(pool());
    }
}
