#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class ByteStream;

// Reads the pickles of a PyTorch checkpoint without running anything. It knows the opcodes protocol 2
// needs for None, bools, ints, floats, strings, tuples, lists and dicts (plus the few protocol 4 ones for
// globals and memo), and exactly the five globals a checkpoint names. REDUCE of those is interpreted:
// OrderedDict() makes an empty dict, _rebuild_tensor_v2(...) a tensor view; every other global is refused
// when it is named. Persistent ids become storage records. Values live in one arena and refer to each
// other by index, so shared and self-referring objects cost nothing and nothing recurses.
class RestrictedUnpickler
{
public:
    enum class Kind : std::uint8_t {
        None,
        Bool,
        Int,
        BigInt,
        Float,
        String,
        Tuple,
        List,
        Dict,
        Global,
        Storage,
        Tensor
    };
    enum class Global : std::uint8_t { OrderedDict, RebuildTensorV2, FloatStorage, HalfStorage, LongStorage };
    // Int64 only ever holds a batch norm's step counter, which the loader passes over.
    enum class ElementType : std::uint8_t { Float32, Float16, Int64 };

    using Id = std::uint32_t;

    struct Storage
    {
        std::string key;
        ElementType type = ElementType::Float32;
        std::uint64_t element_count = 0;
        std::uint64_t element_size() const
        {
            return type == ElementType::Float16 ? 2 : type == ElementType::Int64 ? 8 : 4;
        }
    };

    struct Tensor
    {
        std::size_t storage = 0;
        std::uint64_t offset = 0;
        std::vector<std::uint64_t> size;
        std::vector<std::uint64_t> stride;
    };

    // No storage may claim more bytes than `file_size`; no single pickle may be longer than
    // `max_pickle_bytes`. All pickles read by one unpickler (a legacy file's five) share one budget for
    // what their values, memo and stack take: the file's size plus kBaseBudgetBytes. Real checkpoints need
    // about a kilobyte per tensor and never come near; a file that is all pickle is refused before it
    // costs more than about twice its size plus twice the base.
    static constexpr std::uint64_t kBaseBudgetBytes = std::uint64_t(16) << 20;
    // Thrown when the budget runs out: the file holds more than any checkpoint of its size.
    class OverBudget : public std::runtime_error
    {
    public:
        using std::runtime_error::runtime_error;
    };
    RestrictedUnpickler(std::uint64_t file_size, std::uint64_t max_pickle_bytes);

    // Reads one pickle from `in` up to and including its STOP and returns the object. Memo and stack
    // start afresh for each pickle; values and storages are kept across pickles (the legacy form's key
    // list names storages of the object before it). Throws std::runtime_error with the byte offset.
    Id load(ByteStream& in);

    Kind kind(Id id) const { return values_[id].kind; }
    // Int and Bool.
    std::int64_t integer(Id id) const { return values_[id].number; }
    // String, and BigInt as its little-endian two's complement bytes.
    const std::string& text(Id id) const { return strings_[static_cast<std::size_t>(values_[id].number)]; }
    // Tuple and List items; Dict entries as key, value, key, value, ... in insertion order.
    const std::vector<Id>& items(Id id) const
    {
        return containers_[static_cast<std::size_t>(values_[id].number)];
    }
    const Tensor& tensor(Id id) const { return tensors_[static_cast<std::size_t>(values_[id].number)]; }
    std::size_t storage_index(Id id) const { return static_cast<std::size_t>(values_[id].number); }

    // The value of the last entry of a dict whose key is the string `key` (a later SETITEM wins).
    std::optional<Id> find(Id dict, const std::string& key) const;

    const std::vector<Storage>& storages() const { return storages_; }
    // Index of the storage with this key, if any pickle referred to it.
    std::optional<std::size_t> storage_named(const std::string& key) const;

    // "an int", "a dict", ...: for messages.
    static const char* kind_name(Kind kind);

private:
    struct Value
    {
        Kind kind;
        // Int/Bool value, Float bits, or the index into strings_, containers_, storages_, tensors_, or the
        // Global enum, by kind.
        std::int64_t number;
    };

    Id add(Kind kind, std::int64_t number);
    Id add_string(Kind kind, std::string text);
    Id add_container(Kind kind, std::vector<Id> items);

    Id pop();
    Id& top();
    std::vector<Id> pop_to_mark();
    void push(Id id);

    Id global(const std::string& module, const std::string& name);
    Id reduce(Id callable, Id arguments);
    Id persistent(Id pid);
    void build(Id object, Id state);
    std::uint64_t non_negative(Id id, const char* what) const;
    std::vector<std::uint64_t> index_tuple(Id id, const char* what) const;

    [[noreturn]] void fail(const std::string& why) const;
    // Counts `bytes` more against the budget, failing before they are allocated when it runs out.
    void charge(std::uint64_t bytes);

    std::uint64_t file_size_;
    std::uint64_t max_pickle_bytes_;
    std::uint64_t budget_bytes_;
    std::uint64_t charged_bytes_ = 0;

    std::vector<Value> values_;
    std::vector<std::string> strings_;
    std::vector<std::vector<Id>> containers_;
    std::vector<Storage> storages_;
    std::map<std::string, std::size_t> storage_index_;
    std::vector<Tensor> tensors_;

    // Per pickle. The memo is indexed directly (pickles number their entries from 0 up), kUnset where no
    // entry was put; memo_entries_ is how many were, the index MEMOIZE puts at.
    static constexpr Id kUnset = ~Id(0);
    std::vector<Id> stack_;
    std::size_t stack_charged_ = 0;
    std::vector<std::size_t> marks_;
    std::vector<Id> memo_;
    std::uint32_t memo_entries_ = 0;
    std::uint64_t opcode_offset_ = 0;
    Id none_ = 0, false_ = 0, true_ = 0;
};
