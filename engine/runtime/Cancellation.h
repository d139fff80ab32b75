#pragma once

#include <functional>
#include <stdexcept>

// Thrown out of a running network when the caller has asked it to stop.
class Cancelled : public std::runtime_error
{
public:
    Cancelled() : std::runtime_error("face restoration was stopped") {}
};

// The caller's "please stop" question, asked between layers. An empty one never stops.
class Cancellation
{
public:
    Cancellation() = default;
    explicit Cancellation(std::function<bool()> stop_requested) : stop_requested_(std::move(stop_requested)) {}

    void check() const
    {
        if (stop_requested_ && stop_requested_())
            throw Cancelled();
    }

private:
    std::function<bool()> stop_requested_;
};
