#pragma once

#include "tensor/ParameterSet.h"

#include <string>

// Loads the network parameters of a PyTorch checkpoint written by torch.save, without Python.
//
// Accepted files:
// - Zip form (PyTorch 1.6 and later): a zip archive whose entries are stored, not compressed, all under one
//   top folder: <top>/data.pkl holds the object pickle, <top>/data/<key> the raw little-endian bytes of
//   storage <key>; a <top>/byteorder entry, where there is one, must say "little". Zip64 end records and
//   zip64 entry fields are read; archives split over several parts, compressed or encrypted entries are
//   refused.
// - Legacy form (before 1.6): pickles back to back (PyTorch's magic number, protocol version 1001, a
//   system-info dict that must say little-endian, the object, the list of storage keys), then for each key
//   of that list an 8-byte little-endian element count and the storage's raw bytes.
// - The object is a dict; its entry "params_ema", or else "params", is a dict (ordered or not) from
//   parameter name to tensor; every other entry is ignored. Without either entry, a dict whose every value
//   is a tensor is itself the parameters (a plain state dict); when its names carry the "module." prefix of
//   a multi-GPU wrapper, all of them must, and it is dropped. A tensor is a call of
//   torch._utils._rebuild_tensor_v2 on a persistent storage id ('storage', torch.FloatStorage or
//   torch.HalfStorage, key, location, element count), an offset, a size and a stride tuple. Views may
//   share storages and have any non-negative strides; half values become float32 exactly. The one
//   torch.LongStorage tensor allowed is a batch norm's 0-d "<name>.num_batches_tracked", which is left out
//   of the parameters; an integer tensor anywhere else is refused.
// - The pickles may use protocol 2 to 4 and name no global but collections.OrderedDict,
//   torch._utils._rebuild_tensor_v2, torch.FloatStorage, torch.HalfStorage and torch.LongStorage; nothing
//   is ever called.
//   The object pickle may be at most 16 MiB; what all the file's pickles hold together may take at most
//   the file's size plus 16 MiB as the reader keeps it; all parameters together hold at most one value per
//   byte of the file.
//
// Only the storages of the chosen dict are read, each straight into its parameter where the view allows;
// the peak memory is about the parameters' size as float32. CRCs are not checked.
class CheckpointLoader
{
public:
    // Throws std::runtime_error with one line naming the file and what is wrong with it, running out of
    // memory included.
    static ParameterSet load(const std::string& path_utf8);
};

// Shorthand for CheckpointLoader::load.
ParameterSet load_checkpoint(const std::string& path_utf8);
