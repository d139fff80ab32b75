#pragma once

#include "tensor/Parameter.h"
#include "checkpoint/RestrictedUnpickler.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>

class BinaryFile;

// Turns the tensor views of a pickled checkpoint into dense float32 parameters, reading each view's
// storage bytes from the file as they are needed: a contiguous float32 view is read straight into its
// values, a contiguous half view through a small buffer, any other view through a buffer of the storage
// span it reaches, freed when the tensor is done. Storages no tensor asks for are never read.
class TensorAssembler
{
public:
    // Where a storage's bytes lie in the file and how many there are.
    struct Location
    {
        std::uint64_t offset = 0;
        std::uint64_t bytes = 0;
    };
    // Throws std::runtime_error when the file has no bytes for the storage.
    using Locator = std::function<Location(const RestrictedUnpickler::Storage&)>;

    // `value_budget`: how many values all parameters together may hold, so that views sharing storages
    // (or with zero strides) cannot make the loader allocate more than the file justifies.
    TensorAssembler(BinaryFile& file, const RestrictedUnpickler& pickled, Locator locate,
                    std::uint64_t value_budget);

    // Checks that the view lies inside its storage, the storage inside the file, and the budget holds;
    // throws std::runtime_error naming the parameter. Call it for every tensor before reading any.
    void check(const std::string& name, const RestrictedUnpickler::Tensor& tensor);

    // The view's values, row-major, as float32. check() must have passed for it.
    Parameter read(const std::string& name, const RestrictedUnpickler::Tensor& tensor);

private:
    const Location& location(std::size_t storage);

    BinaryFile& file_;
    const RestrictedUnpickler& pickled_;
    Locator locate_;
    std::uint64_t value_budget_;
    std::uint64_t values_checked_ = 0;
    std::map<std::size_t, Location> locations_;
};
