#include "ProgressCoalescer.h"

#include <algorithm>

ProgressCoalescer::ProgressCoalescer(qint64 min_interval_ms) : _min_interval_ms(min_interval_ms) {}

std::optional<int> ProgressCoalescer::show(int value, qint64 now_ms)
{
    _shown = value;
    _shown_at = now_ms;
    _held.reset();
    return value;
}

std::optional<int> ProgressCoalescer::offer(int value, qint64 now_ms)
{
    if (_shown && value == *_shown) {
        // Back to what is on show: whatever was held in between never needs to be seen.
        _held.reset();
        return std::nullopt;
    }
    if (!_shown || now_ms - _shown_at >= _min_interval_ms)
        return show(value, now_ms);
    _held = value;
    return std::nullopt;
}

std::optional<int> ProgressCoalescer::take_due(qint64 now_ms)
{
    if (_held && now_ms - _shown_at >= _min_interval_ms)
        return show(*_held, now_ms);
    return std::nullopt;
}

std::optional<qint64> ProgressCoalescer::due_in(qint64 now_ms) const
{
    if (!_held)
        return std::nullopt;
    return std::max<qint64>(0, _shown_at + _min_interval_ms - now_ms);
}

std::optional<int> ProgressCoalescer::flush()
{
    if (_held)
        return show(*_held, _shown_at);
    return std::nullopt;
}
