#include "runtime/ScratchArena.h"

#include <utility>

ScratchArena::Lease::~Lease()
{
    release();
}

ScratchArena::Lease::Lease(Lease&& other) noexcept
    : region_(std::move(other.region_)), data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0))
{
}

float* ScratchArena::Lease::floats(std::size_t count)
{
    if (count > capacity_) {
        release(); // the old block goes first: never both at once
        data_ = static_cast<float*>(region_->allocate(count * sizeof(float)));
        capacity_ = count;
    }
    return data_;
}

void ScratchArena::Lease::release() noexcept
{
    if (data_)
        region_->deallocate(data_, capacity_ * sizeof(float));
    data_ = nullptr;
    capacity_ = 0;
}
