#!/usr/bin/python3
"""The PyTorch side of the face network benchmark; run_bench.py starts it in a fresh process each time.

  torch_side.py make ARCH WEIGHTS       write a full-size random-weight checkpoint (noise strengths 0)
  torch_side.py time ARCH WEIGHTS FACE OUT
      load the checkpoint as a PyTorch program would, restore FACE once as a warm-up, then once timed;
      print the forward times (wall and processor time of every thread) as JSON and write the timed run's result to OUT (8-bit PNG)

Needs Debian's python3-torch (/usr/bin/python3). Threads: run_bench.py sets the core list and the count.
"""
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts", "fixtures"))

import torch  # noqa: E402

import face_networks as fn  # noqa: E402
from pngio import read_png, write_png  # noqa: E402

SEEDS = {"clean": 512, "RestoreFormer": 1024}


def peak_kib():
    # The kernel's high-water mark of this process's resident memory so far.
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def make(arch, path):
    network = fn.CleanNetwork() if arch == "clean" else fn.RestoreFormer()
    fn.randomise(network, SEEDS[arch], noise_strength=0.0)
    temporary = path + ".part"
    torch.save({"params_ema": network.state_dict()}, temporary)
    os.replace(temporary, path)  # a cut-short run never leaves a truncated checkpoint behind


def time_forward(arch, weights, face_path, out_path, threads):
    torch.set_num_threads(threads)
    face = fn.face_from_pixels(read_png(face_path))
    started = time.perf_counter()
    network = fn.network_from_parameters(arch, fn.load_parameters(weights), noise=False)
    load_seconds = time.perf_counter() - started
    load_peak = peak_kib()
    with torch.inference_mode():
        started = time.perf_counter()
        network(face)
        warmup_seconds = time.perf_counter() - started
        started, cpu_started = time.perf_counter(), time.process_time()
        restored = network(face)
        seconds, cpu_seconds = time.perf_counter() - started, time.process_time() - cpu_started
    write_png(out_path, fn.pixels_from_face(restored[0].numpy()))
    print(json.dumps({"seconds": seconds, "cpu_seconds": cpu_seconds, "warmup_seconds": warmup_seconds, "load_seconds": load_seconds,
                      "load_peak_kib": load_peak, "threads": torch.get_num_threads()}))


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "make" and sys.argv[2] in SEEDS:
        make(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 6 and sys.argv[1] == "time" and sys.argv[2] in SEEDS:
        time_forward(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5],
                     int(os.environ.get("OMP_NUM_THREADS", 2)))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
