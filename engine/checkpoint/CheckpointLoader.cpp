#include "checkpoint/CheckpointLoader.h"

#include "checkpoint/BinaryFile.h"
#include "checkpoint/ByteStream.h"
#include "checkpoint/RestrictedUnpickler.h"
#include "checkpoint/TensorAssembler.h"
#include "checkpoint/ZipArchive.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <new>
#include <optional>
#include <stdexcept>

namespace {

using Id = RestrictedUnpickler::Id;
using Kind = RestrictedUnpickler::Kind;

// Real object pickles are tens of kilobytes; the cap keeps a hostile one from costing gigabytes.
constexpr std::uint64_t kMaxPickleBytes = 16u << 20;

// PyTorch's legacy magic number 0x1950a86a20f9469cfc6c as pickled: little-endian two's complement.
const std::string kLegacyMagic("\x6c\xfc\x9c\x46\xf9\x20\x6a\xa8\x50\x19", 10);
constexpr std::int64_t kLegacyProtocolVersion = 1001;

bool ends_with(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A dict whose every value is a tensor: a plain state dict, as torch.save(model.state_dict()) writes it.
bool is_state_dict(const RestrictedUnpickler& pickled, Id dict)
{
    const std::vector<Id>& entries = pickled.items(dict);
    for (std::size_t i = 1; i < entries.size(); i += 2)
        if (pickled.kind(entries[i]) != Kind::Tensor)
            return false;
    return !entries.empty();
}

ParameterSet assemble(BinaryFile& file, const RestrictedUnpickler& pickled, Id root,
                      const TensorAssembler::Locator& locate)
{
    if (pickled.kind(root) != Kind::Dict)
        throw std::runtime_error(std::string("the checkpoint holds ") +
                                 RestrictedUnpickler::kind_name(pickled.kind(root)) + ", not a dict");
    const char* chosen_key = "params_ema";
    std::optional<Id> chosen = pickled.find(root, chosen_key);
    if (!chosen) {
        chosen_key = "params";
        chosen = pickled.find(root, chosen_key);
    }
    const bool plain = !chosen && is_state_dict(pickled, root);
    if (plain) {
        chosen_key = "the state dict";
        chosen = root;
    }
    if (!chosen)
        throw std::runtime_error("the checkpoint has neither 'params_ema' nor 'params'");
    if (pickled.kind(*chosen) != Kind::Dict)
        throw std::runtime_error(std::string("'") + chosen_key + "' is " +
                                 RestrictedUnpickler::kind_name(pickled.kind(*chosen)) +
                                 ", not a dict of tensors");

    const std::vector<Id>& entries = pickled.items(*chosen);
    for (std::size_t i = 0; i < entries.size(); i += 2) {
        if (pickled.kind(entries[i]) != Kind::String)
            throw std::runtime_error(std::string("a parameter name in '") + chosen_key + "' is " +
                                     RestrictedUnpickler::kind_name(pickled.kind(entries[i])));
        if (pickled.kind(entries[i + 1]) != Kind::Tensor)
            throw std::runtime_error("parameter '" + pickled.text(entries[i]) + "' is " +
                                     RestrictedUnpickler::kind_name(pickled.kind(entries[i + 1])) +
                                     ", not a tensor");
    }

    // A state dict saved from a multi-GPU wrapper has every name under "module.": all or none.
    const std::string wrapper = "module.";
    std::size_t wrapped = 0;
    for (std::size_t i = 0; plain && i < entries.size(); i += 2)
        wrapped += pickled.text(entries[i]).compare(0, wrapper.size(), wrapper) == 0;
    if (wrapped != 0 && wrapped != entries.size() / 2)
        throw std::runtime_error("some parameter names start with 'module.' and others do not");
    const auto name_of = [&](std::size_t i) {
        const std::string& name = pickled.text(entries[i]);
        return wrapped != 0 ? name.substr(wrapper.size()) : name;
    };

    // A batch norm's step counter is a 0-d int64 tensor with no effect on inference: the only int64 kept
    // out of the parameters rather than refused.
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < entries.size(); i += 2) {
        const RestrictedUnpickler::Tensor& view = pickled.tensor(entries[i + 1]);
        if (pickled.storages()[view.storage].type != RestrictedUnpickler::ElementType::Int64) {
            kept.push_back(i);
            continue;
        }
        if (!ends_with(name_of(i), ".num_batches_tracked") || !view.size.empty())
            throw std::runtime_error("parameter '" + name_of(i) + "' holds integers, not floats");
    }

    // Every view is checked before any storage is read, so a bad file is refused at once.
    TensorAssembler assembler(file, pickled, locate, file.size());
    for (std::size_t i : kept)
        assembler.check(name_of(i), pickled.tensor(entries[i + 1]));
    ParameterSet parameters;
    for (std::size_t i : kept)
        parameters.add(assembler.read(name_of(i), pickled.tensor(entries[i + 1])));
    return parameters;
}

ParameterSet load_zip(BinaryFile& file)
{
    const ZipArchive zip(file);
    const auto& entries = zip.entries();
    if (entries.empty())
        throw std::runtime_error("not a PyTorch checkpoint: the zip archive is empty");
    const std::string& any = entries.begin()->first;
    const std::string top = any.substr(0, any.find('/'));
    for (const auto& entry : entries)
        if (entry.first.size() <= top.size() || entry.first.compare(0, top.size() + 1, top + "/") != 0)
            throw std::runtime_error(
                "not a PyTorch checkpoint: the zip archive's entries are not under one folder");
    const std::string pickle_name = top + "/data.pkl";
    const auto pickle = entries.find(pickle_name);
    if (pickle == entries.end())
        throw std::runtime_error("not a PyTorch checkpoint: the zip archive has no " + pickle_name);
    if (pickle->second.size > kMaxPickleBytes)
        throw std::runtime_error(pickle_name + " is larger than " + std::to_string(kMaxPickleBytes >> 20) +
                                 " MiB");

    // Newer PyTorch records the writer's byte order; the storages are raw bytes in that order.
    if (const auto order = entries.find(top + "/byteorder"); order != entries.end()) {
        std::string text(static_cast<std::size_t>(std::min<std::uint64_t>(order->second.size, 16)), '\0');
        file.read(zip.data_offset(order->first, order->second), text.data(), text.size(), "the byte order");
        if (text.rfind("little", 0) != 0)
            throw std::runtime_error("the checkpoint was written on a big-endian machine");
    }

    const std::uint64_t pickle_offset = zip.data_offset(pickle_name, pickle->second);
    ByteStream in(file, pickle_offset, pickle_offset + pickle->second.size,
                  pickle_name + " ends inside its pickle");
    RestrictedUnpickler pickled(file.size(), kMaxPickleBytes);
    const Id root = pickled.load(in);

    const auto locate = [&](const RestrictedUnpickler::Storage& storage) {
        const std::string name = top + "/data/" + storage.key;
        const auto found = entries.find(name);
        if (found == entries.end())
            throw std::runtime_error("storage '" + storage.key + "' is missing from the archive");
        return TensorAssembler::Location{zip.data_offset(name, found->second), found->second.size};
    };
    return assemble(file, pickled, root, locate);
}

ParameterSet load_legacy(BinaryFile& file)
{
    RestrictedUnpickler pickled(file.size(), kMaxPickleBytes);
    std::uint64_t position = 0;
    const auto next = [&](const std::string& what) {
        ByteStream in(file, position, file.size(), "truncated: the file ends inside the " + what);
        const Id value = pickled.load(in);
        position = in.position();
        return value;
    };

    try {
        const Id magic = next("magic number");
        if (pickled.kind(magic) != Kind::BigInt || pickled.text(magic) != kLegacyMagic)
            throw std::runtime_error("wrong magic number");
    } catch (const RestrictedUnpickler::OverBudget&) {
        throw;
    } catch (const std::runtime_error&) {
        throw std::runtime_error("not a PyTorch checkpoint (a pickle without PyTorch's magic number)");
    }
    const Id version = next("protocol version");
    if (pickled.kind(version) != Kind::Int || pickled.integer(version) != kLegacyProtocolVersion)
        throw std::runtime_error("unsupported legacy checkpoint version");
    const Id system = next("system information");
    if (const auto little_endian = pickled.find(system, "little_endian");
        little_endian && pickled.kind(*little_endian) == Kind::Bool && pickled.integer(*little_endian) == 0)
        throw std::runtime_error("the checkpoint was written on a big-endian machine");
    const Id root = next("object pickle");
    const Id keys = next("storage key list");
    if (pickled.kind(keys) != Kind::List)
        throw std::runtime_error("the storage key list is not a list");

    // The storages follow in the key list's order; walk their counts to find each one's bytes.
    std::map<std::size_t, TensorAssembler::Location> located;
    for (Id key : pickled.items(keys)) {
        if (pickled.kind(key) != Kind::String)
            throw std::runtime_error("the storage key list holds " +
                                     std::string(RestrictedUnpickler::kind_name(pickled.kind(key))));
        const std::string& name = pickled.text(key);
        const auto index = pickled.storage_named(name);
        if (!index)
            throw std::runtime_error("the storage key list names '" + name + "', which no tensor uses");
        const RestrictedUnpickler::Storage& storage = pickled.storages()[*index];
        unsigned char count_bytes[8];
        file.read(position, count_bytes, sizeof count_bytes, "a storage's element count");
        std::uint64_t count = 0;
        for (int i = 0; i < 8; ++i)
            count |= std::uint64_t(count_bytes[i]) << (8 * i);
        if (count != storage.element_count)
            throw std::runtime_error("storage '" + name + "' has " + std::to_string(count) +
                                     " elements in the file where its tensors say " +
                                     std::to_string(storage.element_count));
        const std::uint64_t bytes = count * storage.element_size();
        if (!file.holds(position + 8, bytes))
            throw std::runtime_error("truncated: storage '" + name + "' runs past the end of the file");
        if (!located.emplace(*index, TensorAssembler::Location{position + 8, bytes}).second)
            throw std::runtime_error("storage '" + name + "' is listed twice");
        position += 8 + bytes;
    }

    const auto locate = [&](const RestrictedUnpickler::Storage& storage) {
        const auto found = located.find(*pickled.storage_named(storage.key));
        if (found == located.end())
            throw std::runtime_error("storage '" + storage.key + "' is missing from the file");
        return found->second;
    };
    return assemble(file, pickled, root, locate);
}

bool looks_like_web_page(const unsigned char* head, std::size_t length)
{
    std::size_t i = 0;
    while (i < length && std::isspace(head[i]))
        ++i;
    return i < length && head[i] == '<';
}

} // namespace

ParameterSet CheckpointLoader::load(const std::string& path_utf8)
{
    try {
        BinaryFile file(path_utf8);
        if (file.size() == 0)
            throw std::runtime_error("the file is empty, not a PyTorch checkpoint");
        unsigned char head[64];
        const std::size_t length =
            static_cast<std::size_t>(std::min<std::uint64_t>(sizeof head, file.size()));
        file.read(0, head, length, "the file's start");
        if (ZipArchive::looks_like_zip(head, length))
            return load_zip(file);
        if (head[0] == 0x80) // a pickle's PROTO opcode: the legacy form
            return load_legacy(file);
        if (looks_like_web_page(head, length))
            throw std::runtime_error("not a PyTorch checkpoint (it looks like a web page)");
        throw std::runtime_error("not a PyTorch checkpoint");
    } catch (const std::runtime_error& error) {
        throw std::runtime_error("weights file \"" + path_utf8 + "\": " + error.what());
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("weights file \"" + path_utf8 + "\": there is not enough memory to read it");
    } catch (const std::length_error&) {
        throw std::runtime_error("weights file \"" + path_utf8 + "\": there is not enough memory to read it");
    }
}

ParameterSet load_checkpoint(const std::string& path_utf8)
{
    return CheckpointLoader::load(path_utf8);
}
