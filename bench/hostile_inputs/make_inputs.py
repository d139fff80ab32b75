#!/usr/bin/python3
"""Hostile and degenerate inputs for quorvel-faces, written to a folder for bench/hostile_inputs/run.sh.

Pickles and pictures need only the standard library; the networks need Debian's python3-torch (run with
/usr/bin/python3) and the PyTorch definitions in scripts/fixtures/face_networks.py. Nothing here is read by
the tests.

    /usr/bin/python3 bench/hostile_inputs/make_inputs.py FOLDER
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts", "fixtures"))

MAGIC = b"\x8a\x0a\x6c\xfc\x9c\x46\xf9\x20\x6a\xa8\x50\x19"
MIB = 1 << 20


def pickle(body):
    return b"\x80\x02" + body + b"."


def legacy(padding=b"", object_body=b"}"):
    """A legacy file whose five pickles each start with `padding`; the object pickle's body last."""
    return (pickle(padding + MAGIC) + pickle(padding + b"M\xe9\x03") + pickle(padding + b"}") +
            pickle(padding + object_body) + pickle(padding + b"]"))


def write(folder, name, data):
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def pictures(folder, source_jpeg):
    """A small JPEG whose frame header says 30000 x 30000; a text file as long as a photograph."""
    jpeg = bytearray(open(source_jpeg, "rb").read())
    frame = jpeg.find(b"\xff\xc0")
    if frame < 0:
        frame = jpeg.find(b"\xff\xc2")
    jpeg[frame + 5:frame + 9] = struct.pack(">HH", 30000, 30000)
    write(folder, "announces-30000.jpg", bytes(jpeg))
    write(folder, "text-70MB.jpg", b"not a picture\n" * (5 * MIB))


def networks(folder):
    import torch
    import face_networks as fn
    from collections import OrderedDict

    def save(network, name):
        torch.save({"params": network.state_dict()}, os.path.join(folder, name))

    torch.manual_seed(1)
    tiny = OrderedDict([(4, 20), (8, 20), (16, 16), (32, 16), (64, 12), (128, 12), (256, 8), (512, 6)])
    clean = fn.randomise(fn.CleanNetwork(tiny, 40), 3)
    state = clean.state_dict()
    state["final_conv.weight"][0, 0, 0, 0] = float("nan")
    torch.save({"params": state}, os.path.join(folder, "clean-nan.pth"))
    # No style features: every tensor of that size cut to none (torch can't make such a network itself).
    state = OrderedDict()
    for name, value in fn.randomise(fn.CleanNetwork(tiny, 4), 3).state_dict().items():
        if name.endswith("modulation.weight"):
            value = value[:, :0]
        elif "style_mlp" in name or name.startswith("final_linear"):
            value = value[:0, :0] if "style_mlp" in name and value.dim() == 2 else value[:0]
        state[name] = value.clone()
    torch.save({"params": state}, os.path.join(folder, "clean-no-style.pth"))
    del tiny[512]
    save(fn.randomise(fn.CleanNetwork(tiny, 40), 3), "clean-for-256.pth")
    for levels in (1, 2, 3):
        save(fn.randomise(fn.RestoreFormer((32,) * levels, 32, 16), 4), "restoreformer-%d-levels.pth" % levels)
    # 2048 channels at 512 x 512 (a 2 GiB map) from a file of a few megabytes: the first convolution made
    # 2048 wide, and the first block's parameters that take its output shaped to match.
    state = fn.randomise(fn.RestoreFormer((32,) * 6, 32, 16), 4).state_dict()
    torch.manual_seed(5)
    wide = 2048
    for name, shape in (("encoder.conv_in.weight", (wide, 3, 3, 3)), ("encoder.conv_in.bias", (wide,)),
                        ("encoder.down.0.block.0.norm1.weight", (wide,)),
                        ("encoder.down.0.block.0.norm1.bias", (wide,)),
                        ("encoder.down.0.block.0.conv1.weight", (32, wide, 3, 3))):
        state[name] = torch.randn(shape) * 0.01
    shortcut = OrderedDict()
    for name, value in state.items():
        shortcut[name] = value
        if name == "encoder.down.0.block.0.conv2.bias":
            shortcut["encoder.down.0.block.0.nin_shortcut.weight"] = torch.randn(32, wide, 1, 1) * 0.01
            shortcut["encoder.down.0.block.0.nin_shortcut.bias"] = torch.zeros(32)
    torch.save({"params": shortcut}, os.path.join(folder, "restoreformer-2048-at-512.pth"))


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    write(folder, "memoize-16MiB.pth", legacy(object_body=b"N" + b"\x94" * (16 * MIB - 16)))
    write(folder, "tuples-5x16MiB.pth", legacy(b")" * (16 * MIB - 64)))
    pictures(folder, "/usr/share/doc/opencv-doc/examples/data/messi5.jpg")
    networks(folder)


if __name__ == "__main__":
    main()
