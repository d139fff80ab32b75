#!/usr/bin/python3
"""The baseline of the upscaler benchmark: Debian's PyTorch running the original processing (float32, no
pre-padding, tile overlap 10) on one picture with one weights file, as the upscaler program does.

    pytorch_baseline.py WEIGHTS.pth LAYOUT PICTURE.png TILE THREADS OUT.png
LAYOUT is rrdb or compact; TILE 0 runs the whole picture. Prints the seconds the upscale took (the
weights' loading and the picture's reading and writing not included).
"""
import os
import sys
import time

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "fixtures"))
import sr_networks as sn  # noqa: E402
import sr_png  # noqa: E402


def network(path, layout):
    checkpoint = torch.load(path, map_location="cpu")
    state = checkpoint["params_ema"] if "params_ema" in checkpoint else checkpoint["params"]
    if layout == "rrdb":
        blocks = 1 + max(int(name.split(".")[1]) for name in state if name.startswith("body."))
        net = sn.RrdbNetwork(state["conv_first.weight"].shape[0], blocks, state["body.0.rdb1.conv1.weight"].shape[0])
    else:
        convolutions = (len([n for n in state if n.endswith(".bias")]) - 2)
        net = sn.CompactNetwork(state["body.0.weight"].shape[0], convolutions)
    net.load_state_dict(state, strict=True)
    return net.eval()


def main():
    weights, layout, picture, tile, threads, out = sys.argv[1:7]
    torch.set_num_threads(int(threads))
    net = network(weights, layout)
    pixels = sr_png.read(picture)
    start = time.perf_counter()
    result = sn.enhance(net, pixels, pre_pad=0, tile=int(tile), tile_pad=10)
    seconds = time.perf_counter() - start
    sr_png.write(out, result)
    print(f"{seconds:.3f}")


if __name__ == "__main__":
    main()
