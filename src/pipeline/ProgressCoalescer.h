#pragma once

#include <QtGlobal>

#include <optional>

// Decides which of a stream of progress values are worth showing: a value only when it differs from the one
// shown last, and no more often than once per min_interval_ms. A value held back is shown once its time has
// come, or at the end, so the last value before the end is always seen. Times are milliseconds on any
// steady clock, passed in by the caller.
class ProgressCoalescer
{
public:
    explicit ProgressCoalescer(qint64 min_interval_ms);

    // A value read at now_ms: the value to show now, if any.
    std::optional<int> offer(int value, qint64 now_ms);
    // The held value, if there is one and its time has come.
    std::optional<int> take_due(qint64 now_ms);
    // Milliseconds until the held value is due (0 when it is), or nothing when no value is held.
    std::optional<qint64> due_in(qint64 now_ms) const;
    // The held value whatever the time, for the end of the stream.
    std::optional<int> flush();

private:
    std::optional<int> show(int value, qint64 now_ms);

    qint64 _min_interval_ms;
    std::optional<int> _shown;
    qint64 _shown_at = 0;
    std::optional<int> _held;
};
