#pragma once

#include "runtime/FeatureMapRegion.h"

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

// Where a feature map's values live: in a context's FeatureMapRegion, or on the heap (a default-made
// allocator, and every copy: a copied map is the caller's own). Values a vector adds without being given
// one (resize, a count alone) are left uninitialised, since every map is either zero-filled on purpose or
// written whole: a full-resolution map's zero fill costs as much as a light layer.
template <class T> class FeatureMapAllocator
{
public:
    using value_type = T;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using propagate_on_container_copy_assignment = std::false_type;
    using is_always_equal = std::false_type;

    FeatureMapAllocator() noexcept = default;
    explicit FeatureMapAllocator(std::shared_ptr<FeatureMapRegion> region) noexcept
        : region_(std::move(region))
    {
    }
    template <class U>
    FeatureMapAllocator(const FeatureMapAllocator<U>& other) noexcept : region_(other.region())
    {
    }

    T* allocate(std::size_t count)
    {
        if (count > std::size_t(-1) / sizeof(T))
            throw std::bad_array_new_length();
        if (region_)
            return static_cast<T*>(region_->allocate(count * sizeof(T)));
        return std::allocator<T>().allocate(count);
    }
    void deallocate(T* values, std::size_t count) noexcept
    {
        if (region_)
            region_->deallocate(values, count * sizeof(T));
        else
            std::allocator<T>().deallocate(values, count);
    }

    template <class U> void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>)
    {
        ::new (static_cast<void*>(at)) U;
    }
    template <class U, class... Arguments> void construct(U* at, Arguments&&... arguments)
    {
        ::new (static_cast<void*>(at)) U(std::forward<Arguments>(arguments)...);
    }

    FeatureMapAllocator select_on_container_copy_construction() const { return FeatureMapAllocator(); }

    const std::shared_ptr<FeatureMapRegion>& region() const { return region_; }

    template <class U> bool operator==(const FeatureMapAllocator<U>& other) const noexcept
    {
        return region_ == other.region();
    }
    template <class U> bool operator!=(const FeatureMapAllocator<U>& other) const noexcept
    {
        return region_ != other.region();
    }

private:
    std::shared_ptr<FeatureMapRegion> region_;
};
