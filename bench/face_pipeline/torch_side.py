#!/usr/bin/python3
"""The PyTorch side of the face pipeline benchmark; run_bench.py starts it in a fresh process each time.

  torch_side.py make DIR       write into DIR the full-size random checkpoints (clean model, detector,
                               parser) and the 1 MP photograph
  torch_side.py parse PARSER FACE
      load the parser as a PyTorch program would, parse FACE once as a warm-up, then three times timed;
      print the times as JSON ("seconds" is the best of them)
  torch_side.py pipeline MODEL DETECTOR PARSER PHOTO OUT
      the whole pipeline at x2, as the original runs it: detection at the picture's own size, alignment,
      restoration, parsing, mask and paste, the background enlarged; once as a warm-up, then twice timed;
      writes OUT (8-bit PNG) and prints the times as JSON ("seconds" is the better of the two)

The pieces are the definitions of scripts/fixtures/ (retinaface.py, face_networks.py, face_parsing.py),
with numpy where the original uses OpenCV: a least-squares similarity fit for the alignment, the
fixed-point warps of face_parsing.py, and the background enlarged by PyTorch's bicubic resize in place of
Lanczos (the same kind of work). Needs Debian's python3-torch (/usr/bin/python3).
"""
import json
import math
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKOUT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(CHECKOUT, "scripts", "fixtures"))

import numpy as np  # noqa: E402
import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402

import face_networks as fn  # noqa: E402
import face_parsing as fp  # noqa: E402
import retinaface as rf  # noqa: E402
from pngio import read_png, write_png  # noqa: E402

PHOTO_SIZE = (1280, 800)  # width, height: 1.02 megapixels
TEMPLATE = np.array([[192.98138, 239.94708], [318.90277, 240.1936], [256.63416, 314.01935],
                     [201.26117, 371.41043], [313.08905, 371.15118]])
BORDER_COLOUR = (135, 133, 132)  # B, G, R around the picture in a crop
UPSCALE = 2


def bgr(path):
    return np.ascontiguousarray(read_png(path)[:, :, ::-1])


def save_atomically(state, path):
    temporary = path + ".part"
    torch.save(state, temporary)
    os.replace(temporary, path)


def make_photo(path):
    """The detector fixtures' photograph enlarged to 1280 x 800 (bilinear)."""
    small = torch.from_numpy(read_png(os.path.join(CHECKOUT, "tests", "data", "engine", "detector",
                                                   "photo.png")).astype(np.float32))
    large = F.interpolate(small.permute(2, 0, 1)[None], size=(PHOTO_SIZE[1], PHOTO_SIZE[0]), mode="bilinear",
                          align_corners=False)[0].permute(1, 2, 0)
    write_png(path, np.clip(np.rint(large.numpy()), 0, 255).astype(np.uint8))


def one_face_detector(photo_bgr, seed=5):
    """A full-size detector with random weights, made to find exactly one face on the photograph: its box
    and landmark heads nearly constant (the box the prior itself, the landmarks the template's shape at the
    prior's size), and its face scores shifted so that exactly one prior passes the threshold."""
    generator = torch.Generator().manual_seed(seed)
    net = rf.RetinaFace(64, 256).eval()
    with torch.no_grad():
        for module in net.modules():
            if isinstance(module, torch.nn.Conv2d):
                fan_in = module.weight[0].numel()
                module.weight.copy_(torch.randn(module.weight.shape, generator=generator) * math.sqrt(2 / fan_in))
                if module.bias is not None:
                    module.bias.copy_(0.1 * torch.randn(module.bias.shape, generator=generator))
        # Batch norms: statistics from the picture's own activations, so activations stay in range.
        def hook(module, inputs):
            values = inputs[0].detach()
            module.running_mean.copy_(values.mean((0, 2, 3)))
            module.running_var.copy_(values.var((0, 2, 3), unbiased=False) + 1e-3)
        norms = [m for m in net.modules() if isinstance(m, torch.nn.BatchNorm2d)]
        handles = [m.register_forward_pre_hook(hook) for m in norms]
        x = rf.input_tensor(photo_bgr)
        net(x)
        for h in handles:
            h.remove()
        # Landmark offsets in units of 0.1 prior size: the template around the crop's centre, at the scale
        # where the crop is the prior.
        offsets = torch.tensor((TEMPLATE - 256.0) / 512.0 / 0.1, dtype=torch.float32).reshape(-1)
        for head in net.LandmarkHead:
            head.conv1x1.weight.mul_(1e-3)
            head.conv1x1.bias.copy_(offsets.repeat(2))
        for head in net.BboxHead:
            head.conv1x1.weight.mul_(1e-3)
            head.conv1x1.bias.zero_()
        _, logits, _ = net(x)
        difference = torch.sort(logits[:, 1] - logits[:, 0], descending=True).values
        threshold_logit = math.log(rf.THRESHOLD / (1 - rf.THRESHOLD))
        shift = threshold_logit - 0.5 * float(difference[0] + difference[1])
        for head in net.ClassHead:
            head.conv1x1.bias[1::2] += shift
    rows, _ = rf.detect(net, photo_bgr)
    if len(rows) != 1:
        raise SystemExit(f"the detector finds {len(rows)} faces, not one")
    return net, rows


def make(folder):
    os.makedirs(folder, exist_ok=True)
    photo = os.path.join(folder, "photo-1mp.png")
    make_photo(photo)
    net, rows = one_face_detector(bgr(photo))
    save_atomically(net.state_dict(), os.path.join(folder, "detection_Resnet50_Final.pth"))
    print(f"detector: one face, {' '.join(f'{v:.1f}' for v in rows[0].tolist())}", file=sys.stderr)
    parser = fp.randomise_parser(fp.ParseNetwork(), 7)
    save_atomically(fp.state_with_counters(parser), os.path.join(folder, "parsing_parsenet.pth"))
    clean = fn.randomise(fn.CleanNetwork(), 512, noise_strength=0.0)
    save_atomically({"params_ema": clean.state_dict()}, os.path.join(folder, "clean-512-random.pth"))


def peak_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def timed(function):
    started = time.perf_counter()
    result = function()
    return result, time.perf_counter() - started


def parse(parser_path, face_path):
    face = bgr(face_path)
    network, load_seconds = timed(lambda: fp.parse_network_from_state(torch.load(parser_path)))
    with torch.inference_mode():
        _, warmup = timed(lambda: fp.parse_classes(network, face))
        runs = [timed(lambda: fp.parse_classes(network, face))[1] for _ in range(3)]
    print(json.dumps({"seconds": min(runs), "runs": runs, "warmup_seconds": warmup, "load_seconds": load_seconds,
                      "threads": torch.get_num_threads()}))


def similarity_fit(points, template):
    """Least-squares similarity from points to template (2 x 3)."""
    a, b = [], []
    for (x, y), (u, v) in zip(points, template):
        a += [[x, -y, 1, 0], [y, x, 0, 1]]
        b += [u, v]
    s, r, tx, ty = np.linalg.lstsq(np.array(a), np.array(b), rcond=None)[0]
    return np.array([[s, -r, tx], [r, s, ty]])


def crop(picture, forward):
    """The 512 crop through `forward` (picture to crop), bilinear, the border colour outside."""
    warped = fp.warp_8bit(picture, fp.invert_affine(forward), 512, 512).astype(np.int64)
    inside = fp.warp_8bit(np.full(picture.shape[:2] + (1,), 255, np.uint8), fp.invert_affine(forward), 512, 512)
    w = inside.astype(np.int64)
    border = np.array(BORDER_COLOUR)[None, None, :]
    return ((warped * 255 + border * (255 - w)) // 255).astype(np.uint8)


class Pipeline:
    def __init__(self, model, detector, parser):
        self.detector = rf.network_from_parameters(torch.load(detector))
        self.restorer = fn.network_from_parameters("clean", fn.load_parameters(model), noise=False)
        self.parser = fp.parse_network_from_state(torch.load(parser))

    def enhance(self, picture):
        rows, _ = rf.detect(self.detector, picture)
        h, w = picture.shape[:2]
        background = F.interpolate(torch.from_numpy(picture.astype(np.float32)).permute(2, 0, 1)[None],
                                   size=(h * UPSCALE, w * UPSCALE), mode="bicubic", align_corners=False)
        background = np.clip(background[0].permute(1, 2, 0).numpy(), 0, 255).astype(np.uint8)
        faces = []
        for row in rows.numpy():
            points = row[5:15].reshape(5, 2)
            if np.hypot(*(points[0] - points[1])) < 5:
                continue
            forward = similarity_fit(points, TEMPLATE)
            face_crop = crop(picture, forward)
            rgb = np.ascontiguousarray(face_crop[:, :, ::-1])
            restored = fn.pixels_from_face(self.restorer(fn.face_from_pixels(rgb))[0].numpy())[:, :, ::-1]
            restored = np.ascontiguousarray(restored)
            classes, _ = fp.parse_classes(self.parser, restored)
            faces.append((restored, classes, fp.paste_matrix(forward, UPSCALE)))
        result, _ = fp.paste_faces(background, faces)
        return result, len(faces)


def pipeline(model, detector, parser, photo, out):
    picture = bgr(photo)
    engine, load_seconds = timed(lambda: Pipeline(model, detector, parser))
    with torch.inference_mode():
        _, warmup = timed(lambda: engine.enhance(picture))
        (result, faces), first = timed(lambda: engine.enhance(picture))
        _, second = timed(lambda: engine.enhance(picture))
    write_png(out, result[:, :, ::-1])
    print(json.dumps({"seconds": min(first, second), "runs": [first, second], "warmup_seconds": warmup,
                      "load_seconds": load_seconds,
                      "faces": faces, "threads": torch.get_num_threads()}))


def main():
    torch.set_num_threads(int(os.environ.get("OMP_NUM_THREADS", 2)))
    if len(sys.argv) == 3 and sys.argv[1] == "make":
        make(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "parse":
        parse(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 7 and sys.argv[1] == "pipeline":
        pipeline(*sys.argv[2:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
