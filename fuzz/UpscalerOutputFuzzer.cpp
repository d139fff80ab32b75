// The upscale job's reading of the upscaler's output: any bytes, cut into reads of any sizes, through the
// line splitter, each line through both progress parsers and each value through the coalescer, as the job
// does. The first bytes choose the line limit and the read sizes. What must hold: lines within the limit and
// without line ends, no empty lines, numbers only from lines with a percent sign, and the coalescer showing
// only values offered, never holding one back longer than its interval.
#include "pipeline/LineSplitter.h"
#include "pipeline/ProgressCoalescer.h"
#include "pipeline/ProgressLine.h"

#include <QByteArrayView>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const qsizetype limit = 1 + data[0] % 64;
    const unsigned seed = data[1];
    data += 2;
    size -= 2;

    LineSplitter splitter(limit);
    ProgressCoalescer coalescer(100);
    std::set<int> offered;
    qint64 now = 0;
    const auto check_shown = [&offered](std::optional<int> shown) {
        if (shown && offered.count(*shown) == 0)
            std::abort();
    };
    const auto handle = [&](QByteArrayView line) {
        if (line.isEmpty() || line.size() > limit || line.contains('\n') || line.contains('\r'))
            std::abort();
        const std::optional<int> from_bytes = parse_progress_bytes(line);
        // A number only where there is a percent sign.
        if (from_bytes && !line.contains('%'))
            std::abort();
        if (from_bytes) {
            offered.insert(*from_bytes);
            check_shown(coalescer.offer(*from_bytes, now));
        }
        now += line.size() % 7 * 30; // a steady clock: never back
        check_shown(coalescer.take_due(now));
        if (const auto wait = coalescer.due_in(now); wait && *wait > 100)
            std::abort();
    };

    std::size_t at = 0;
    unsigned step = seed;
    while (at < size) {
        step = step * 1103515245u + 12345u;
        const std::size_t chunk = std::min<std::size_t>(size - at, 1 + (step >> 16) % 97);
        splitter.feed(QByteArrayView(reinterpret_cast<const char*>(data + at), qsizetype(chunk)), handle);
        if (splitter.pending_size() > limit)
            std::abort();
        at += chunk;
    }
    splitter.finish(handle);
    check_shown(coalescer.flush());
    return 0;
}
