#include "checkpoint/TensorAssembler.h"

#include "checkpoint/BinaryFile.h"
#include "checkpoint/HalfFloat.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

using ElementType = RestrictedUnpickler::ElementType;

constexpr std::size_t kHalfChunk = 64 * 1024;

bool host_is_little_endian()
{
    const std::uint16_t probe = 1;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}

float float_from_le(const unsigned char* p)
{
    const std::uint32_t bits = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                               std::uint32_t(p[3]) << 24;
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::uint64_t element_count(const RestrictedUnpickler::Tensor& tensor)
{
    std::uint64_t count = 1;
    for (std::uint64_t d : tensor.size)
        count *= d; // only called after check() bounded the product
    return count;
}

// Row-major with no gaps; the stride of a dimension of size 1 never matters.
bool is_contiguous(const RestrictedUnpickler::Tensor& tensor)
{
    std::uint64_t expected = 1;
    for (std::size_t d = tensor.size.size(); d-- > 0;) {
        if (tensor.size[d] != 1 && tensor.stride[d] != expected)
            return false;
        expected *= tensor.size[d];
    }
    return true;
}

} // namespace

TensorAssembler::TensorAssembler(BinaryFile& file, const RestrictedUnpickler& pickled, Locator locate,
                                 std::uint64_t value_budget)
    : file_(file), pickled_(pickled), locate_(std::move(locate)), value_budget_(value_budget)
{
}

const TensorAssembler::Location& TensorAssembler::location(std::size_t storage)
{
    auto found = locations_.find(storage);
    if (found == locations_.end()) {
        const RestrictedUnpickler::Storage& s = pickled_.storages()[storage];
        const Location where = locate_(s);
        // element_count * element_size cannot overflow: the unpickler bounded it by the file size.
        const std::uint64_t needed = s.element_count * s.element_size();
        if (where.bytes < needed)
            throw std::runtime_error("storage '" + s.key + "' holds " + std::to_string(where.bytes) +
                                     " bytes where its " + std::to_string(s.element_count) +
                                     " elements need " + std::to_string(needed));
        if (!file_.holds(where.offset, needed))
            throw std::runtime_error("truncated: storage '" + s.key + "' runs past the end of the file");
        found = locations_.emplace(storage, where).first;
    }
    return found->second;
}

void TensorAssembler::check(const std::string& name, const RestrictedUnpickler::Tensor& tensor)
{
    const RestrictedUnpickler::Storage& s = pickled_.storages()[tensor.storage];
    location(tensor.storage);

    const bool empty = std::find(tensor.size.begin(), tensor.size.end(), 0) != tensor.size.end();
    std::uint64_t count = empty ? 0 : 1;
    const std::uint64_t budget_left = value_budget_ - values_checked_;
    for (std::uint64_t d : tensor.size) {
        if (!empty && count > budget_left / d)
            throw std::runtime_error("parameter '" + name +
                                     "' holds more values than the file can account for");
        count *= d;
    }
    if (count > budget_left)
        throw std::runtime_error("parameter '" + name + "' holds more values than the file can account for");
    values_checked_ += count;
    if (empty) {
        if (tensor.offset > s.element_count)
            throw std::runtime_error("storage view past its end in parameter '" + name + "'");
        return;
    }

    // The farthest element the view reaches must exist: offset + sum (size - 1) * stride < element count.
    const std::uint64_t limit = s.element_count;
    std::uint64_t reach = tensor.offset;
    bool past = reach >= limit;
    for (std::size_t d = 0; d < tensor.size.size() && !past; ++d) {
        const std::uint64_t steps = tensor.size[d] - 1, stride = tensor.stride[d];
        if (steps != 0 && stride != 0) {
            if (steps > limit / stride)
                past = true;
            else
                reach += steps * stride;
        }
        past = past || reach >= limit;
    }
    if (past)
        throw std::runtime_error("storage view past its end in parameter '" + name + "'");
}

Parameter TensorAssembler::read(const std::string& name, const RestrictedUnpickler::Tensor& tensor)
{
    const RestrictedUnpickler::Storage& s = pickled_.storages()[tensor.storage];
    const Location& where = location(tensor.storage);
    const std::uint64_t element_size = s.element_size();

    Parameter parameter;
    parameter.name = name;
    parameter.shape.assign(tensor.size.begin(), tensor.size.end());
    const std::uint64_t count = element_count(tensor);
    parameter.values.resize(static_cast<std::size_t>(count));
    if (count == 0)
        return parameter;
    float* out = parameter.values.data();
    const std::uint64_t first_byte = where.offset + tensor.offset * element_size;

    if (is_contiguous(tensor) && s.type == ElementType::Float32) {
        file_.read(first_byte, out, static_cast<std::size_t>(count * 4), "a storage");
        if (!host_is_little_endian()) {
            auto* bytes = reinterpret_cast<unsigned char*>(out);
            for (std::uint64_t i = 0; i < count; ++i)
                out[i] = float_from_le(bytes + 4 * i);
        }
        return parameter;
    }
    if (is_contiguous(tensor)) {
        std::vector<unsigned char> chunk(2 * std::min<std::uint64_t>(count, kHalfChunk));
        for (std::uint64_t done = 0; done < count;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count - done, kHalfChunk));
            file_.read(first_byte + 2 * done, chunk.data(), 2 * n, "a storage");
            halves_to_floats(chunk.data(), n, out + done);
            done += n;
        }
        return parameter;
    }

    // Any other view: read the span of the storage it reaches, then gather.
    std::uint64_t span = 1;
    for (std::size_t d = 0; d < tensor.size.size(); ++d)
        span += (tensor.size[d] - 1) * tensor.stride[d];
    std::vector<unsigned char> buffer(static_cast<std::size_t>(span * element_size));
    file_.read(first_byte, buffer.data(), buffer.size(), "a storage");

    const std::size_t dims = tensor.size.size();
    std::vector<std::uint64_t> index(dims, 0);
    const std::uint64_t inner = tensor.size[dims - 1], inner_stride = tensor.stride[dims - 1];
    std::uint64_t written = 0;
    for (;;) {
        std::uint64_t base = 0;
        for (std::size_t d = 0; d + 1 < dims; ++d)
            base += index[d] * tensor.stride[d];
        for (std::uint64_t i = 0; i < inner; ++i) {
            const unsigned char* p = buffer.data() + (base + i * inner_stride) * element_size;
            out[written++] = s.type == ElementType::Float32
                                 ? float_from_le(p)
                                 : half_to_float(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
        }
        std::size_t d = dims - 1;
        while (d-- > 0) {
            if (++index[d] < tensor.size[d])
                break;
            index[d] = 0;
        }
        if (d == static_cast<std::size_t>(-1))
            break;
    }
    return parameter;
}
