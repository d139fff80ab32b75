// The checkpoint loader on any bytes: it may refuse them (std::runtime_error), never crash, overrun, leak
// or loop. The bytes go to an in-memory file, since the loader reads by path.
#include "checkpoint/CheckpointLoader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const int file = memfd_create("weights.pth", 0);
    if (file < 0)
        std::abort();
    if (ftruncate(file, 0) != 0 || pwrite(file, data, size, 0) != static_cast<ssize_t>(size))
        std::abort();
    static const std::string path = "/proc/self/fd/" + std::to_string(file);
    try {
        const ParameterSet parameters = load_checkpoint(path);
        // What was loaded is whole: every parameter holds as many values as its shape says.
        for (const Parameter& p : parameters.in_order())
            if (std::int64_t(p.values.size()) != p.element_count())
                std::abort();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
