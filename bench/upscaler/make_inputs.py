#!/usr/bin/python3
"""Writes the upscaler benchmark's inputs into a folder: the three models' weights files at their real
sizes with random weights (the real files' names, shapes and keys), and a 640 x 480 picture.

    make_inputs.py FOLDER
"""
import os
import sys
from collections import OrderedDict

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "fixtures"))
import sr_networks as sn  # noqa: E402
import sr_png  # noqa: E402


def save(net, path, key):
    generator = torch.Generator().manual_seed(5)
    with torch.no_grad():
        for module in net.modules():
            if isinstance(module, torch.nn.Conv2d):
                fan_in = module.weight[0].numel()
                module.weight.normal_(0.0, (1.0 / fan_in) ** 0.5, generator=generator)
                module.bias.normal_(0.0, 0.01, generator=generator)
    state = OrderedDict((n, v.clone()) for n, v in net.state_dict().items())
    torch.save({key: state}, path)


def main():
    folder = sys.argv[1]
    os.makedirs(os.path.join(folder, "models"), exist_ok=True)
    models = os.path.join(folder, "models")
    save(sn.RrdbNetwork(64, 23, 32), os.path.join(models, "RealESRGAN_x4plus.pth"), "params_ema")
    save(sn.RrdbNetwork(64, 6, 32), os.path.join(models, "RealESRGAN_x4plus_anime_6B.pth"), "params_ema")
    save(sn.CompactNetwork(64, 16), os.path.join(models, "realesr-animevideov3.pth"), "params")
    # Smooth shapes and fine noise, like a photograph's mix of flat parts and texture.
    y, x = np.mgrid[0:480, 0:640].astype(np.float32)
    rng = np.random.default_rng(3)
    picture = np.stack([128 + 80 * np.sin(x / 37.0), 128 + 80 * np.cos(y / 23.0), 128 + 60 * np.sin((x + y) / 51.0)],
                       axis=2) + rng.normal(0, 12, (480, 640, 3))
    sr_png.write(os.path.join(folder, "picture-640x480.png"), np.clip(np.rint(picture), 0, 255).astype(np.uint8))


if __name__ == "__main__":
    main()
