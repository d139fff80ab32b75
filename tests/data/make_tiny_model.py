#!/usr/bin/env python3
"""Writes tiny_model.pth: a checkpoint in the zip layout torch.save uses, with no torch installed.

The archive holds <stem>/data.pkl (a protocol-2 pickle of {"params_ema": OrderedDict(...)} whose tensors
point at storages by persistent id, as torch does), <stem>/data/0 (the raw float32 storage),
<stem>/byteorder and <stem>/version. All entries are stored uncompressed.
Run: python3 tests/data/make_tiny_model.py tests/data/tiny_model.pth
"""
import collections
import io
import math
import pickle
import struct
import sys
import types
import zipfile

# Stand-in modules so pickle writes the same global references torch would (torch._utils._rebuild_tensor_v2,
# torch.FloatStorage); nothing here ever runs them.
torch = types.ModuleType("torch")
torch_utils = types.ModuleType("torch._utils")


def _rebuild_tensor_v2(*args):
    raise RuntimeError("never called")


class FloatStorage:
    pass


_rebuild_tensor_v2.__module__ = "torch._utils"
FloatStorage.__module__ = "torch"
torch_utils._rebuild_tensor_v2 = _rebuild_tensor_v2
torch.FloatStorage = FloatStorage
torch._utils = torch_utils
sys.modules["torch"] = torch
sys.modules["torch._utils"] = torch_utils


class StorageRef:
    def __init__(self, key, numel):
        self.key = key
        self.numel = numel


class Tensor:
    """Pickles as torch does: _rebuild_tensor_v2(storage, offset, size, stride, requires_grad, hooks)."""

    def __init__(self, storage, size):
        self.storage = storage
        self.size = size

    def __reduce__(self):
        stride = tuple(math.prod(self.size[i + 1:]) for i in range(len(self.size)))
        return (_rebuild_tensor_v2, (self.storage, 0, self.size, stride, False, collections.OrderedDict()))


class CheckpointPickler(pickle.Pickler):
    def persistent_id(self, obj):
        if isinstance(obj, StorageRef):
            return ("storage", FloatStorage, obj.key, "cpu", obj.numel)
        return None


def main(out_path):
    stem = "tiny_model"
    values = [0.25, -0.5, 1.0, 0.125]
    weights = collections.OrderedDict()
    weights["conv_first.weight"] = Tensor(StorageRef("0", len(values)), (len(values),))
    buf = io.BytesIO()
    CheckpointPickler(buf, protocol=2).dump({"params_ema": weights})

    with zipfile.ZipFile(out_path, "w", compression=zipfile.ZIP_STORED) as zf:
        def add(name, data):
            info = zipfile.ZipInfo(f"{stem}/{name}", date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_STORED
            zf.writestr(info, data)

        add("data.pkl", buf.getvalue())
        add("byteorder", b"little")
        add("data/0", struct.pack("<4f", *values))
        add("version", b"3\n")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "tiny_model.pth")
