#include "runtime/ScratchArena.h"

ScratchArena::Lease::Lease(Pool& pool) : pool_(&pool)
{
    const std::lock_guard<std::mutex> lock(pool.mutex_);
    if (pool.free_.empty()) {
        arena_ = std::make_unique<ScratchArena>();
    } else {
        arena_ = std::move(pool.free_.back());
        pool.free_.pop_back();
    }
}

ScratchArena::Lease::~Lease()
{
    if (!arena_)
        return; // moved from
    const std::lock_guard<std::mutex> lock(pool_->mutex_);
    pool_->free_.push_back(std::move(arena_));
}

void ScratchArena::Pool::release_idle()
{
    std::vector<std::unique_ptr<ScratchArena>> idle;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        idle.swap(free_);
    }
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
