#!/usr/bin/python3
"""Times the face detector in PyTorch and in our engine, side by side, and prints the comparison.

Each measurement is a fresh process pinned to the same cores with the same thread count; rounds alternate
PyTorch and ours picture by picture, so a busier machine slows both sides alike. See README.md.
"""
import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "face_networks"))

# The process runner, the idle-core wait and the table helpers of the face network benchmark.
from run_bench import (PYTHON, Quiet, find_program, median_or_none, mib_text, ratio_text,  # noqa: E402
                       run_measured, seconds_text)

PICTURES = {"1MP": (1280, 800), "12MP": (4000, 3000)}
TIME_TARGET = 0.5
MEMORY_TARGET = 0.7


def measure(command, env, quiet):
    quiet.wait()
    code, out, err, kib = run_measured(command, env)
    if code != 0:
        raise SystemExit(f"{' '.join(command)} failed (exit {code}):\n{err.strip()[-2000:]}")
    return json.loads(out.strip().splitlines()[-1]), kib


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"),
                        help="build folder with bench/face_detection/face_detection_bench")
    parser.add_argument("--cache", default="/var/tmp/quorvel-bench",
                        help="where the random full-size detector is made once (outside the checkout)")
    parser.add_argument("-n", "--repetitions", type=int, default=3)
    parser.add_argument("--cores", default="0,1", help="core list for taskset")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--pictures", default=",".join(PICTURES))
    parser.add_argument("--patience", type=float, default=60.0,
                        help="seconds to wait for the pinned cores to be idle before each run")
    parser.add_argument("--remake", action="store_true", help="make the random detector again")
    parser.add_argument("--big", action="store_true",
                        help="also run ours once on 12000x9000 (PyTorch would need some 35 GB there)")
    args = parser.parse_args()
    pictures = [p for p in args.pictures.split(",") if p]

    env = dict(os.environ, OMP_NUM_THREADS=str(args.threads), OPENBLAS_NUM_THREADS=str(args.threads),
               MKL_NUM_THREADS=str(args.threads))
    pin = ["taskset", "-c", args.cores]
    os.makedirs(args.cache, exist_ok=True)
    weights = os.path.join(args.cache, "detector-random.pth")
    if args.remake or not os.path.exists(weights):
        print(f"making {weights} ...", file=sys.stderr, flush=True)
        subprocess.run([PYTHON, os.path.join(HERE, "torch_side.py"), "make", weights], check=True, env=env)
    bench = find_program(args.build, "face_detection_bench", ["bench/face_detection", "bin", "bench"])
    if bench is None:
        raise SystemExit(f"face_detection_bench not found under {args.build}")

    quiet = Quiet(args.cores, args.patience)
    results = {p: {"torch_s": [], "torch_kib": [], "ours_s": [], "ours_kib": [], "faces": set()} for p in pictures}
    for round_number in range(1, args.repetitions + 1):
        for name in pictures:
            width, height = PICTURES[name]
            r = results[name]
            theirs, kib = measure(pin + [PYTHON, os.path.join(HERE, "torch_side.py"), "time", weights, str(width),
                                         str(height)], env, quiet)
            r["torch_s"].append(theirs["seconds"])
            r["torch_kib"].append(kib)
            ours, kib = measure(pin + [bench, weights, str(width), str(height)], env, quiet)
            r["ours_s"].append(ours["seconds"])
            r["ours_kib"].append(kib)
            r["faces"].add((theirs["faces"], ours["faces"]))
            print(f"round {round_number}/{args.repetitions} {name}: PyTorch {theirs['seconds']:.2f} s, "
                  f"{r['torch_kib'][-1] / 1024:.0f} MiB; ours {ours['seconds']:.2f} s, {kib / 1024:.0f} MiB",
                  file=sys.stderr, flush=True)

    print(f"\nThe detector at full size, random weights, {args.repetitions} interleaved rounds, "
          f"taskset -c {args.cores}, {args.threads} threads each side; medians over the rounds.\n")
    print("| picture | PyTorch median | ours median | time ratio | PyTorch peak RSS | ours peak RSS | memory ratio "
          "| faces (PyTorch, ours) |")
    print("|---|---|---|---|---|---|---|---|")
    verdicts = []
    for name in pictures:
        r = results[name]
        t_torch, t_ours = median_or_none(r["torch_s"]), median_or_none(r["ours_s"])
        m_torch, m_ours = median_or_none(r["torch_kib"]), median_or_none(r["ours_kib"])
        faces = ", ".join(f"{a}, {b}" for a, b in sorted(r["faces"]))
        print(f"| {name} {PICTURES[name][0]}x{PICTURES[name][1]} | {seconds_text(t_torch)} | {seconds_text(t_ours)} | "
              f"{ratio_text(t_ours, t_torch)} | {mib_text(m_torch)} | {mib_text(m_ours)} | "
              f"{ratio_text(m_ours, m_torch)} | {faces} |")
        verdicts.append(f"{name}: time ratio {t_ours / t_torch:.2f} (target <= {TIME_TARGET}): "
                        f"{'met' if t_ours / t_torch <= TIME_TARGET else 'NOT met'}; memory ratio "
                        f"{m_ours / m_torch:.2f} (target <= {MEMORY_TARGET}): "
                        f"{'met' if m_ours / m_torch <= MEMORY_TARGET else 'NOT met'}")
    if args.big:
        ours, kib = measure(pin + [bench, weights, "12000", "9000", "--once"], env, quiet)
        verdicts.append(f"12000x9000, ours only, one run: {ours['seconds']:.1f} s, peak RSS {kib / 1024:.0f} MiB, "
                        f"{ours['faces']} faces")
    if quiet.busy_starts:
        verdicts.append(f"{quiet.busy_starts} of {quiet.runs} runs started while cores {args.cores} were busy "
                        f"with other work (after waiting {args.patience:.0f} s): those figures are slowed by it")
    print()
    for line in verdicts:
        print(line)


if __name__ == "__main__":
    main()
