#include "checkpoint/RestrictedUnpickler.h"

#include "checkpoint/ByteStream.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace {

// The opcodes understood; anything else is refused by its byte.
enum Opcode : std::uint8_t {
    kProto = 0x80,
    kFrame = 0x95,
    kStop = '.',
    kMark = '(',
    kPop = '0',
    kPopMark = '1',
    kDup = '2',
    kNone = 'N',
    kNewTrue = 0x88,
    kNewFalse = 0x89,
    kBinInt = 'J',
    kBinInt1 = 'K',
    kBinInt2 = 'M',
    kLong1 = 0x8a,
    kLong4 = 0x8b,
    kBinFloat = 'G',
    kBinUnicode = 'X',
    kShortBinUnicode = 0x8c,
    kBinString = 'T',
    kShortBinString = 'U',
    kEmptyTuple = ')',
    kTuple = 't',
    kTuple1 = 0x85,
    kTuple2 = 0x86,
    kTuple3 = 0x87,
    kEmptyList = ']',
    kList = 'l',
    kAppend = 'a',
    kAppends = 'e',
    kEmptyDict = '}',
    kDict = 'd',
    kSetItem = 's',
    kSetItems = 'u',
    kBinPut = 'q',
    kLongBinPut = 'r',
    kMemoize = 0x94,
    kBinGet = 'h',
    kLongBinGet = 'j',
    kGlobal = 'c',
    kStackGlobal = 0x93,
    kReduce = 'R',
    kBuild = 'b',
    kBinPersId = 'Q',
};

constexpr std::size_t kMaxGlobalLine = 256;

const char* global_name(RestrictedUnpickler::Global g)
{
    switch (g) {
    case RestrictedUnpickler::Global::OrderedDict:
        return "collections OrderedDict";
    case RestrictedUnpickler::Global::RebuildTensorV2:
        return "torch._utils _rebuild_tensor_v2";
    case RestrictedUnpickler::Global::FloatStorage:
        return "torch FloatStorage";
    case RestrictedUnpickler::Global::HalfStorage:
        return "torch HalfStorage";
    case RestrictedUnpickler::Global::LongStorage:
        return "torch LongStorage";
    }
    return "?";
}

} // namespace

RestrictedUnpickler::RestrictedUnpickler(std::uint64_t file_size, std::uint64_t max_pickle_bytes)
    : file_size_(file_size), max_pickle_bytes_(max_pickle_bytes),
      budget_bytes_(file_size + std::min(kBaseBudgetBytes, ~std::uint64_t(0) - file_size))
{
    // None, False and True are made once: they are the commonest values and never change.
    none_ = add(Kind::None, 0);
    false_ = add(Kind::Bool, 0);
    true_ = add(Kind::Bool, 1);
}

const char* RestrictedUnpickler::kind_name(Kind kind)
{
    switch (kind) {
    case Kind::None:
        return "None";
    case Kind::Bool:
        return "a bool";
    case Kind::Int:
        return "an int";
    case Kind::BigInt:
        return "an int";
    case Kind::Float:
        return "a float";
    case Kind::String:
        return "a string";
    case Kind::Tuple:
        return "a tuple";
    case Kind::List:
        return "a list";
    case Kind::Dict:
        return "a dict";
    case Kind::Global:
        return "a global";
    case Kind::Storage:
        return "a storage";
    case Kind::Tensor:
        return "a tensor";
    }
    return "?";
}

void RestrictedUnpickler::fail(const std::string& why) const
{
    throw std::runtime_error(why + " (pickle byte " + std::to_string(opcode_offset_) + ")");
}

void RestrictedUnpickler::charge(std::uint64_t bytes)
{
    if (bytes > budget_bytes_ - charged_bytes_)
        throw OverBudget("the pickles hold more values than a checkpoint of " + std::to_string(file_size_) +
                         " bytes can (they would take more than " + std::to_string(budget_bytes_) +
                         " bytes; pickle byte " + std::to_string(opcode_offset_) + ")");
    charged_bytes_ += bytes;
}

RestrictedUnpickler::Id RestrictedUnpickler::add(Kind kind, std::int64_t number)
{
    // The last id stays free: the memo's mark of an entry not set.
    if (values_.size() + 1 >= std::numeric_limits<Id>::max())
        fail("too many pickled values");
    charge(sizeof(Value));
    values_.push_back({kind, number});
    return static_cast<Id>(values_.size() - 1);
}

RestrictedUnpickler::Id RestrictedUnpickler::add_string(Kind kind, std::string text)
{
    // Longer texts than the string's own buffer take a heap block besides.
    charge(sizeof(std::string) + (text.size() > 15 ? text.size() + 16 : 0));
    strings_.push_back(std::move(text));
    return add(kind, static_cast<std::int64_t>(strings_.size() - 1));
}

RestrictedUnpickler::Id RestrictedUnpickler::add_container(Kind kind, std::vector<Id> items)
{
    charge(sizeof(std::vector<Id>) + (items.empty() ? 0 : items.size() * sizeof(Id) + 16));
    containers_.push_back(std::move(items));
    return add(kind, static_cast<std::int64_t>(containers_.size() - 1));
}

void RestrictedUnpickler::push(Id id)
{
    // The stack's high-water mark is what it costs.
    if (stack_.size() >= stack_charged_) {
        charge(sizeof(Id));
        ++stack_charged_;
    }
    stack_.push_back(id);
}

RestrictedUnpickler::Id RestrictedUnpickler::pop()
{
    if (stack_.empty() || (!marks_.empty() && stack_.size() == marks_.back()))
        fail("malformed pickle: the stack is empty");
    const Id id = stack_.back();
    stack_.pop_back();
    return id;
}

RestrictedUnpickler::Id& RestrictedUnpickler::top()
{
    if (stack_.empty() || (!marks_.empty() && stack_.size() == marks_.back()))
        fail("malformed pickle: the stack is empty");
    return stack_.back();
}

std::vector<RestrictedUnpickler::Id> RestrictedUnpickler::pop_to_mark()
{
    if (marks_.empty())
        fail("malformed pickle: no mark on the stack");
    const std::size_t base = marks_.back();
    marks_.pop_back();
    std::vector<Id> items(stack_.begin() + static_cast<std::ptrdiff_t>(base), stack_.end());
    stack_.resize(base);
    return items;
}

std::optional<RestrictedUnpickler::Id> RestrictedUnpickler::find(Id dict, const std::string& key) const
{
    if (kind(dict) != Kind::Dict)
        return std::nullopt;
    const std::vector<Id>& entries = items(dict);
    std::optional<Id> found;
    for (std::size_t i = 0; i + 1 < entries.size(); i += 2)
        if (kind(entries[i]) == Kind::String && text(entries[i]) == key)
            found = entries[i + 1];
    return found;
}

std::optional<std::size_t> RestrictedUnpickler::storage_named(const std::string& key) const
{
    const auto found = storage_index_.find(key);
    if (found == storage_index_.end())
        return std::nullopt;
    return found->second;
}

RestrictedUnpickler::Id RestrictedUnpickler::global(const std::string& module, const std::string& name)
{
    static const std::pair<const char*, Global> known[] = {
        {"collections OrderedDict", Global::OrderedDict},
        {"torch._utils _rebuild_tensor_v2", Global::RebuildTensorV2},
        {"torch FloatStorage", Global::FloatStorage},
        {"torch HalfStorage", Global::HalfStorage},
        {"torch LongStorage", Global::LongStorage},
    };
    const std::string full = module + " " + name;
    for (const auto& [text_name, value] : known)
        if (full == text_name)
            return add(Kind::Global, static_cast<std::int64_t>(value));
    fail("unknown global '" + full + "'");
}

std::uint64_t RestrictedUnpickler::non_negative(Id id, const char* what) const
{
    if (kind(id) != Kind::Int || integer(id) < 0)
        fail(std::string(what) + " is not a non-negative int");
    return static_cast<std::uint64_t>(integer(id));
}

std::vector<std::uint64_t> RestrictedUnpickler::index_tuple(Id id, const char* what) const
{
    if (kind(id) != Kind::Tuple)
        fail(std::string("a tensor's ") + what + " is " + kind_name(kind(id)) + ", not a tuple");
    std::vector<std::uint64_t> values;
    values.reserve(items(id).size());
    for (Id item : items(id))
        values.push_back(non_negative(item, what));
    return values;
}

RestrictedUnpickler::Id RestrictedUnpickler::reduce(Id callable, Id arguments)
{
    if (kind(callable) != Kind::Global)
        fail(std::string("REDUCE calls ") + kind_name(kind(callable)) + ", not a known global");
    if (kind(arguments) != Kind::Tuple)
        fail("REDUCE arguments are not a tuple");
    const std::vector<Id> args = items(arguments);
    const auto which = static_cast<Global>(integer(callable));
    switch (which) {
    case Global::OrderedDict:
        if (!args.empty())
            fail("OrderedDict is called with arguments");
        return add_container(Kind::Dict, {});
    case Global::RebuildTensorV2: {
        if (args.size() != 6)
            fail("_rebuild_tensor_v2 takes 6 arguments, not " + std::to_string(args.size()));
        if (kind(args[0]) != Kind::Storage)
            fail("a tensor's storage is not a persistent storage");
        Tensor t;
        t.storage = storage_index(args[0]);
        t.offset = non_negative(args[1], "storage offset");
        t.size = index_tuple(args[2], "size");
        t.stride = index_tuple(args[3], "stride");
        if (t.size.size() != t.stride.size())
            fail("a tensor's size and stride differ in length");
        if (kind(args[4]) != Kind::Bool)
            fail("a tensor's requires_grad is not a bool");
        if (kind(args[5]) != Kind::Dict)
            fail("a tensor's backward hooks are not a dict");
        charge(sizeof(Tensor) + 2 * sizeof(std::uint64_t) * t.size.size());
        tensors_.push_back(std::move(t));
        return add(Kind::Tensor, static_cast<std::int64_t>(tensors_.size() - 1));
    }
    case Global::FloatStorage:
    case Global::HalfStorage:
    case Global::LongStorage:
        break;
    }
    fail(std::string("REDUCE of '") + global_name(which) + "' is not part of a checkpoint");
}

RestrictedUnpickler::Id RestrictedUnpickler::persistent(Id pid)
{
    // ('storage', storage type, key, location, element count) and, in the legacy form, a sixth None.
    if (kind(pid) != Kind::Tuple)
        fail("a persistent id is not a tuple");
    const std::vector<Id>& f = items(pid);
    if (f.empty() || kind(f[0]) != Kind::String || text(f[0]) != "storage")
        fail("a persistent id is not a storage");
    if (f.size() != 5 && f.size() != 6)
        fail("a storage persistent id has " + std::to_string(f.size()) + " fields");
    const Global type = kind(f[1]) == Kind::Global ? static_cast<Global>(integer(f[1])) : Global::OrderedDict;
    if (type != Global::FloatStorage && type != Global::HalfStorage && type != Global::LongStorage)
        fail("a storage's type is not a float, half or long storage");
    if (kind(f[2]) != Kind::String || kind(f[3]) != Kind::String)
        fail("a storage's key or location is not a string");
    if (f.size() == 6 && kind(f[5]) != Kind::None)
        fail("views into storages (old PyTorch) are not supported");

    Storage s;
    s.key = text(f[2]);
    s.type = type == Global::HalfStorage   ? ElementType::Float16
             : type == Global::LongStorage ? ElementType::Int64
                                           : ElementType::Float32;
    s.element_count = non_negative(f[4], "a storage's element count");
    if (s.element_count > file_size_ / s.element_size())
        fail("storage '" + s.key + "' claims " + std::to_string(s.element_count) +
             " elements, more than the whole file holds: truncated or damaged");

    const auto [found, added] = storage_index_.emplace(s.key, storages_.size());
    if (added) {
        // The record and its map node, each with the key.
        charge(sizeof(Storage) + 64 + 2 * s.key.size());
        storages_.push_back(std::move(s));
    } else {
        const Storage& known = storages_[found->second];
        if (known.type != s.type || known.element_count != s.element_count)
            fail("storage '" + s.key + "' appears with two different types or sizes");
    }
    return add(Kind::Storage, static_cast<std::int64_t>(found->second));
}

void RestrictedUnpickler::build(Id object, Id state)
{
    // The only BUILD a checkpoint has sets an OrderedDict's _metadata attribute, which means nothing here.
    if (kind(object) != Kind::Dict || kind(state) != Kind::Dict)
        fail(std::string("BUILD of ") + kind_name(kind(object)) + " with " + kind_name(kind(state)));
}

RestrictedUnpickler::Id RestrictedUnpickler::load(ByteStream& in)
{
    stack_.clear();
    stack_charged_ = 0;
    marks_.clear();
    memo_.clear();
    memo_entries_ = 0;
    const std::uint64_t start = in.position();

    for (;;) {
        opcode_offset_ = in.position() - start;
        if (opcode_offset_ > max_pickle_bytes_)
            fail("the pickle is longer than " + std::to_string(max_pickle_bytes_) + " bytes");
        const std::uint8_t op = in.byte();
        switch (op) {
        case kProto: {
            const int protocol = in.byte();
            if (protocol < 2 || protocol > 4)
                fail("pickle protocol " + std::to_string(protocol) + " is not one torch.save writes");
            break;
        }
        case kFrame:
            if (in.unsigned_le(8) > in.remaining())
                fail("a frame runs past the end of the pickle");
            break;
        case kStop: {
            const Id result = pop();
            return result;
        }
        case kMark:
            charge(sizeof(std::size_t));
            marks_.push_back(stack_.size());
            break;
        case kPop:
            if (stack_.empty() || (!marks_.empty() && stack_.size() == marks_.back()))
                pop_to_mark();
            else
                pop();
            break;
        case kPopMark:
            pop_to_mark();
            break;
        case kDup:
            push(top());
            break;
        case kNone:
            push(none_);
            break;
        case kNewTrue:
            push(true_);
            break;
        case kNewFalse:
            push(false_);
            break;
        case kBinInt:
            push(add(Kind::Int, static_cast<std::int32_t>(static_cast<std::uint32_t>(in.unsigned_le(4)))));
            break;
        case kBinInt1:
            push(add(Kind::Int, in.byte()));
            break;
        case kBinInt2:
            push(add(Kind::Int, static_cast<std::int64_t>(in.unsigned_le(2))));
            break;
        case kLong1:
        case kLong4: {
            std::uint64_t length = op == kLong1 ? in.byte() : in.unsigned_le(4);
            if (op == kLong4 && length > 0x7fffffff)
                fail("negative LONG4 length");
            std::string digits = in.bytes(length);
            if (digits.size() > 8) {
                push(add_string(Kind::BigInt, std::move(digits)));
                break;
            }
            std::uint64_t bits = 0;
            for (std::size_t i = 0; i < digits.size(); ++i)
                bits |= std::uint64_t(static_cast<unsigned char>(digits[i])) << (8 * i);
            if (!digits.empty() && digits.size() < 8 && (static_cast<unsigned char>(digits.back()) & 0x80))
                bits |= ~std::uint64_t(0) << (8 * digits.size()); // sign extension
            std::int64_t value;
            std::memcpy(&value, &bits, sizeof value);
            push(add(Kind::Int, value));
            break;
        }
        case kBinFloat: {
            std::uint64_t bits = 0;
            for (int i = 0; i < 8; ++i)
                bits = (bits << 8) | in.byte(); // big-endian
            std::int64_t stored;
            std::memcpy(&stored, &bits, sizeof stored);
            push(add(Kind::Float, stored));
            break;
        }
        case kBinUnicode:
            push(add_string(Kind::String, in.bytes(in.unsigned_le(4))));
            break;
        case kShortBinUnicode:
        case kShortBinString:
            push(add_string(Kind::String, in.bytes(in.byte())));
            break;
        case kBinString: {
            const std::uint64_t length = in.unsigned_le(4);
            if (length > 0x7fffffff)
                fail("negative BINSTRING length");
            push(add_string(Kind::String, in.bytes(length)));
            break;
        }
        case kEmptyTuple:
            push(add_container(Kind::Tuple, {}));
            break;
        case kTuple:
            push(add_container(Kind::Tuple, pop_to_mark()));
            break;
        case kTuple1:
        case kTuple2:
        case kTuple3: {
            std::vector<Id> items(static_cast<std::size_t>(op - kTuple1 + 1));
            for (std::size_t i = items.size(); i-- > 0;)
                items[i] = pop();
            push(add_container(Kind::Tuple, std::move(items)));
            break;
        }
        case kEmptyList:
            push(add_container(Kind::List, {}));
            break;
        case kList:
            push(add_container(Kind::List, pop_to_mark()));
            break;
        case kAppend:
        case kAppends: {
            std::vector<Id> added = op == kAppend ? std::vector<Id>{pop()} : pop_to_mark();
            const Id list = top();
            if (kind(list) != Kind::List)
                fail(std::string("APPEND to ") + kind_name(kind(list)));
            charge(added.size() * sizeof(Id));
            auto& items = containers_[static_cast<std::size_t>(values_[list].number)];
            items.insert(items.end(), added.begin(), added.end());
            break;
        }
        case kEmptyDict:
            push(add_container(Kind::Dict, {}));
            break;
        case kDict:
        case kSetItem:
        case kSetItems: {
            std::vector<Id> entries;
            if (op == kSetItem) {
                const Id value = pop();
                const Id key = pop();
                entries = {key, value};
            } else {
                entries = pop_to_mark();
            }
            if (entries.size() % 2 != 0)
                fail("a dict gets a key without a value");
            if (op == kDict) {
                push(add_container(Kind::Dict, std::move(entries)));
                break;
            }
            const Id dict = top();
            if (kind(dict) != Kind::Dict)
                fail(std::string("SETITEM on ") + kind_name(kind(dict)));
            charge(entries.size() * sizeof(Id));
            auto& items = containers_[static_cast<std::size_t>(values_[dict].number)];
            items.insert(items.end(), entries.begin(), entries.end());
            break;
        }
        case kBinPut:
        case kLongBinPut:
        case kMemoize: {
            const std::uint32_t index = op == kBinPut       ? in.byte()
                                        : op == kLongBinPut ? static_cast<std::uint32_t>(in.unsigned_le(4))
                                                            : memo_entries_;
            const Id value = top();
            if (index >= memo_.size()) {
                // Charged before the memo grows, so a far index is refused, not allocated.
                charge((std::uint64_t(index) + 1 - memo_.size()) * sizeof(Id));
                memo_.resize(std::size_t(index) + 1, kUnset);
            }
            if (memo_[index] == kUnset)
                ++memo_entries_;
            memo_[index] = value;
            break;
        }
        case kBinGet:
        case kLongBinGet: {
            const auto index = op == kBinGet ? in.byte() : static_cast<std::uint32_t>(in.unsigned_le(4));
            if (index >= memo_.size() || memo_[index] == kUnset)
                fail("malformed pickle: memo entry " + std::to_string(index) + " is not set");
            push(memo_[index]);
            break;
        }
        case kGlobal: {
            const std::string module = in.line(kMaxGlobalLine);
            const std::string name = in.line(kMaxGlobalLine);
            push(global(module, name));
            break;
        }
        case kStackGlobal: {
            const Id name = pop();
            const Id module = pop();
            if (kind(name) != Kind::String || kind(module) != Kind::String)
                fail("STACK_GLOBAL of something other than strings");
            push(global(text(module), text(name)));
            break;
        }
        case kReduce: {
            const Id arguments = pop();
            const Id callable = pop();
            push(reduce(callable, arguments));
            break;
        }
        case kBuild: {
            const Id state = pop();
            build(top(), state);
            break;
        }
        case kBinPersId:
            push(persistent(pop()));
            break;
        default: {
            static const char* hex = "0123456789abcdef";
            fail(std::string("unsupported pickle opcode 0x") + hex[op >> 4] + hex[op & 15]);
        }
        }
    }
}
