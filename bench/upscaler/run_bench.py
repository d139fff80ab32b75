#!/usr/bin/python3
"""The upscaler against Debian's PyTorch running the original processing, side by side.

Both run the same full-size random weights (make_inputs.py) on the same 640 x 480 picture at x4, whole and
in tiles of 256, pinned to the same cores, one run of each in turn. Reported per case: the median upscale
time (decoding, weights and encoding not included; the program's -v line, the baseline's own clock), the
median wall time of the whole process, the peak resident memory, and our / PyTorch ratios.

    run_bench.py BUILD_DIR WORK_DIR [--cores 8,9] [--threads 2,1] [--repeats 3] [--models ...]
WORK_DIR must hold what make_inputs.py writes.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
MODELS = {
    "realesrgan-x4plus": ("RealESRGAN_x4plus.pth", "rrdb"),
    "realesrgan-x4plus-anime": ("RealESRGAN_x4plus_anime_6B.pth", "rrdb"),
    "realesr-animevideov3": ("realesr-animevideov3.pth", "compact"),
}


def timed(command, cores, threads, cwd):
    environment = dict(os.environ, OPENBLAS_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads))
    full = ["/usr/bin/time", "-f", "@@ %e %M", "taskset", "-c", cores] + command
    done = subprocess.run(full, cwd=cwd, env=environment, capture_output=True, text=True)
    text = done.stdout + done.stderr
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed:\n{text}")
    wall, peak_kb = re.search(r"@@ ([\d.]+) (\d+)", text).groups()
    return text, float(wall), int(peak_kb) / 1024.0


def ours(build, work, model, tile, cores, threads):
    program = os.path.join(build, "bin", "realesrgan-ncnn-vulkan")
    text, wall, peak = timed([program, "-i", "picture-640x480.png", "-o", "ours.png", "-n", model,
                              "-t", str(tile), "-v"], cores, threads, work)
    return float(re.search(r"upscaled in ([\d.]+) s", text).group(1)), wall, peak


def pytorch(work, model, tile, cores, threads):
    weights, layout = MODELS[model]
    text, wall, peak = timed(["/usr/bin/python3", os.path.join(HERE, "pytorch_baseline.py"),
                              os.path.join("models", weights), layout, "picture-640x480.png",
                              str(tile), str(threads), "pytorch.png"], cores, threads, work)
    return float(text.strip().splitlines()[0]), wall, peak


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("work")
    parser.add_argument("--cores", default="8,9")
    parser.add_argument("--threads", default="2,1")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--models", default=",".join(MODELS))
    parser.add_argument("--tiles", default="4096,256", help="4096: the whole 640 x 480 picture in one piece")
    args = parser.parse_args()

    print("| model | tile | threads | ours s | PyTorch s | ratio | ours s/MP | ours wall s | PyTorch wall s "
          "| ours MiB | PyTorch MiB | ratio |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for threads in map(int, args.threads.split(",")):
        for model in args.models.split(","):
            for tile in map(int, args.tiles.split(",")):
                runs = {"ours": [], "pytorch": []}
                for _ in range(args.repeats):
                    runs["ours"].append(ours(args.build, args.work, model, tile, args.cores, threads))
                    # The baseline's tile 0 is the whole picture.
                    runs["pytorch"].append(pytorch(args.work, model, 0 if tile >= 640 else tile, args.cores, threads))
                m = {k: [statistics.median(r[i] for r in v) for i in range(3)] for k, v in runs.items()}
                o, p = m["ours"], m["pytorch"]
                print(f"| {model} | {'whole' if tile >= 640 else tile} | {threads} | {o[0]:.2f} | {p[0]:.2f} "
                      f"| {o[0] / p[0]:.2f} | {o[0] / 0.3072:.2f} | {o[1]:.2f} | {p[1]:.2f} | {o[2]:.0f} "
                      f"| {p[2]:.0f} | {o[2] / p[2]:.2f} |", flush=True)


if __name__ == "__main__":
    sys.exit(main())
