#include "LineSplitter.h"

#include <algorithm>
#include <cstring>

LineSplitter::LineSplitter(qsizetype max_line_bytes) : _max_line_bytes(std::max<qsizetype>(1, max_line_bytes))
{
    _pending.reserve(_max_line_bytes);
}

void LineSplitter::keep(QByteArrayView part)
{
    const qsizetype room = _max_line_bytes - _pending.size();
    if (room > 0)
        _pending.append(part.data(), std::min(room, part.size()));
}

void LineSplitter::feed(QByteArrayView bytes, const LineHandler& handle)
{
    if (bytes.isEmpty())
        return;
    const char* const end = bytes.data() + bytes.size();
    auto find = [end](const char* from, char c) {
        const void* at = std::memchr(from, c, static_cast<std::size_t>(end - from));
        return at ? static_cast<const char*>(at) : end;
    };
    // The next LF and the next CR, each searched for again only once passed: every byte is looked at
    // at most twice, however the lines end.
    const char* start = bytes.data();
    const char* lf = find(start, '\n');
    const char* cr = find(start, '\r');
    while (start < end) {
        if (lf < start)
            lf = find(start, '\n');
        if (cr < start)
            cr = find(start, '\r');
        const char* line_end = std::min(lf, cr);
        if (line_end == end) {
            keep(QByteArrayView(start, end - start));
            return;
        }
        if (_pending.isEmpty()) {
            // The common case: the whole line lies in these bytes, no copy needed.
            const qsizetype size = std::min<qsizetype>(line_end - start, _max_line_bytes);
            if (size > 0)
                handle(QByteArrayView(start, size));
        } else {
            keep(QByteArrayView(start, line_end - start));
            handle(_pending);
            _pending.clear();
        }
        start = line_end + 1;
    }
}

void LineSplitter::finish(const LineHandler& handle)
{
    if (!_pending.isEmpty())
        handle(_pending);
    _pending.clear();
}
