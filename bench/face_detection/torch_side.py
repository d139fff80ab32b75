#!/usr/bin/python3
"""The PyTorch side of the face detection benchmark; run_bench.py starts it in a fresh process each time.

  torch_side.py make WEIGHTS                write a full-size random-weight detector (plain state dict)
  torch_side.py time WEIGHTS WIDTH HEIGHT   load it as a PyTorch program would, detect on the benchmark
      picture of that size once as a warm-up, then once timed; print the times and the face count as JSON

Needs Debian's python3-torch (/usr/bin/python3). Threads: run_bench.py sets the core list and the count.
"""
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts", "fixtures"))

import numpy as np  # noqa: E402
import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402

import make_detector_fixtures as fixtures  # noqa: E402
import retinaface as rf  # noqa: E402


def picture(width, height):
    """The benchmark picture, B, G, R: smooth bands and fine stripes, the same on both sides."""
    y, x = np.mgrid[0:height, 0:width]
    channels = [(x * 7 + y * 13 + 50 * c + ((x // 3 + y // 5) % 4) * 20) % 256 for c in range(3)]
    return np.stack(channels, 2).astype(np.uint8)


def make(path):
    # Batch norm statistics measured on a picture, as trained weights would have, so activations stay sane;
    # the face scores lowered so that only a few priors pass 0.97, as on a real photograph, rather than
    # random weights' thousands (whose suppression would then be what is timed).
    x = rf.input_tensor(picture(320, 256))
    net = fixtures.make_network(64, 256, 2026, x)
    fixtures.raise_face_scores(net, x, 2, 6)
    temporary = path + ".part"
    torch.save(net.state_dict(), temporary)
    os.replace(temporary, path)  # a cut-short run never leaves a truncated checkpoint behind


def nms(boxes, scores, limit):
    """Greedy suppression in numpy, highest score first, as the original's CPU selection."""
    x1, y1, x2, y2 = boxes.T
    areas = (x2 - x1) * (y2 - y1)
    order = scores.argsort(kind="stable")[::-1]
    kept = []
    while order.size:
        i = order[0]
        kept.append(i)
        w = np.maximum(0.0, np.minimum(x2[i], x2[order[1:]]) - np.maximum(x1[i], x1[order[1:]]))
        h = np.maximum(0.0, np.minimum(y2[i], y2[order[1:]]) - np.maximum(y1[i], y1[order[1:]]))
        inter = w * h
        order = order[1:][inter / (areas[i] + areas[order[1:]] - inter) <= limit]
    return kept


def detect(net, bgr):
    height, width = bgr.shape[:2]
    loc, logits, landmarks = net(rf.input_tensor(bgr))
    scores = F.softmax(logits, 1)[:, 1]
    boxes, points = rf.decode(loc, landmarks, rf.priors(height, width), height, width)
    keep = scores > rf.THRESHOLD
    boxes, scores, points = boxes[keep].numpy(), scores[keep].numpy(), points[keep].numpy()
    kept = nms(boxes, scores, rf.NMS_IOU)
    rows = np.concatenate([boxes[kept], scores[kept, None], points[kept]], 1)
    # the pipeline's helper drops faces whose eyes are closer than 5 pixels
    return rows[np.hypot(rows[:, 7] - rows[:, 5], rows[:, 8] - rows[:, 6]) >= 5]


def time_detection(weights, width, height, threads):
    torch.set_num_threads(threads)
    bgr = picture(width, height)
    started = time.perf_counter()
    net = rf.network_from_parameters(torch.load(weights, map_location="cpu"))
    load_seconds = time.perf_counter() - started
    with torch.inference_mode():
        started = time.perf_counter()
        detect(net, bgr)
        warmup_seconds = time.perf_counter() - started
        started = time.perf_counter()
        faces = detect(net, bgr)
        seconds = time.perf_counter() - started
    print(json.dumps({"seconds": seconds, "warmup_seconds": warmup_seconds, "load_seconds": load_seconds,
                      "faces": len(faces), "threads": torch.get_num_threads()}))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "make":
        make(sys.argv[2])
    elif len(sys.argv) == 5 and sys.argv[1] == "time":
        time_detection(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(os.environ.get("OMP_NUM_THREADS", 2)))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
