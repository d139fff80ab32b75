#!/usr/bin/python3
"""The face pipeline in PyTorch and in our engine, side by side: the parsing network on one face and the
whole pipeline (quorvel-faces -s 2) on a 1 MP photograph with one face; and the engine's construction.

Every measurement is a fresh process pinned to the same cores with the same thread count; each round runs
PyTorch then ours, task by task, so a busier machine slows both sides alike. See README.md.
"""
import argparse
import atexit
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKOUT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(CHECKOUT, "bench", "face_networks"))

import re  # noqa: E402

from run_bench import (PYTHON, Quiet, compare_pictures, cpu_name, fail, find_program,  # noqa: E402
                       median_or_none, mib_text, parse_median_seconds, ratio_text, run_measured)


def seconds_text(value):
    return "-" if value is None else f"{value:.2f} s"


def best_seconds(text):
    """The "best <seconds> s" line of face_pipeline_bench's output."""
    match = re.search(r"^best (\d+(?:\.\d*)?) s$", text, re.MULTILINE)
    return float(match.group(1)) if match else None

TARGETS = {"parse": (0.5, 0.7)}  # time and memory ratios
FILES = ("clean-512-random.pth", "detection_Resnet50_Final.pth", "parsing_parsenet.pth", "photo-1mp.png")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(CHECKOUT, "build"))
    parser.add_argument("--cache", default="/var/tmp/quorvel-bench-pipeline",
                        help="where the random full-size checkpoints and the photograph are made once")
    parser.add_argument("-n", "--repetitions", type=int, default=3)
    parser.add_argument("--cores", default="0,1")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--patience", type=float, default=60.0)
    args = parser.parse_args()

    env = dict(os.environ, OMP_NUM_THREADS=str(args.threads), OPENBLAS_NUM_THREADS=str(args.threads),
               MKL_NUM_THREADS=str(args.threads))
    pin = ["taskset", "-c", args.cores]
    if not all(os.path.exists(os.path.join(args.cache, f)) for f in FILES):
        print(f"making the files in {args.cache} ...", file=sys.stderr, flush=True)
        subprocess.run([PYTHON, os.path.join(HERE, "torch_side.py"), "make", args.cache], check=True, env=env)
    model, detector, parse_weights, photo = (os.path.join(args.cache, f) for f in FILES)
    # The face and the restored pictures in a folder of this run's own: another run of the benchmark must not
    # overwrite them before they are compared.
    work = tempfile.mkdtemp(prefix="face-pipeline-bench-")
    atexit.register(shutil.rmtree, work, True)
    face = os.path.join(work, "face-512.png")
    shutil.copyfile(os.path.join(CHECKOUT, "tests", "data", "engine", "face-512.png"), face)
    bench = find_program(args.build, "face_pipeline_bench", ["bench/face_pipeline"])
    faces = find_program(args.build, "quorvel-faces", ["bin", "engine/cli"])
    if bench is None or faces is None:
        raise SystemExit(f"build face_pipeline_bench and quorvel-faces in {args.build} first")
    torch_side = [PYTHON, os.path.join(HERE, "torch_side.py")]
    torch_out, ours_out = os.path.join(work, "out-torch.png"), os.path.join(work, "out-ours.png")

    quiet = Quiet(args.cores, args.patience)
    keys = ("torch_s", "torch_kib", "ours_s", "ours_kib", "torch_total_s", "ours_total_s")
    results = {task: {k: [] for k in keys} for task in ("parse", "pipeline")}
    construct = []

    def measure(command):
        quiet.wait()
        started = os.times().elapsed
        code, out, err, kib = run_measured(pin + command, env)
        if code != 0:
            fail(" ".join(command[:3]), code, err)
        return out, kib, os.times().elapsed - started

    for round_number in range(1, args.repetitions + 1):
        r = results["parse"]
        out, kib, total = measure(torch_side + ["parse", parse_weights, face])
        r["torch_s"].append(json.loads(out.strip().splitlines()[-1])["seconds"])
        r["torch_kib"].append(kib)
        out, kib, total = measure([bench, "parse", parse_weights, face])
        r["ours_s"].append(best_seconds(out))
        r["ours_kib"].append(kib)

        r = results["pipeline"]
        out, kib, total = measure(torch_side + ["pipeline", model, detector, parse_weights, photo, torch_out])
        report = json.loads(out.strip().splitlines()[-1])
        if report["faces"] != 1:
            raise SystemExit(f"PyTorch's pipeline restored {report['faces']} faces, not one")
        r["torch_s"].append(report["seconds"])
        r["torch_kib"].append(kib)
        r["torch_total_s"].append(total)
        out, kib, total = measure([bench, "enhance", model, detector, parse_weights, photo])
        if not out.startswith("1 faces"):
            raise SystemExit(f"our pipeline: {out.strip()}")
        r["ours_s"].append(best_seconds(out))
        out, kib, total = measure([faces, "-s", "2", "-i", photo, "-o", ours_out, "-m", model, "-d", detector,
                                   "-p", parse_weights])
        r["ours_kib"].append(kib)
        r["ours_total_s"].append(total)

        out, _, _ = measure([bench, "construct", model, detector, parse_weights, "3"])
        construct.append(parse_median_seconds(out))
        print(f"round {round_number}/{args.repetitions}: parse {results['parse']['torch_s'][-1]:.2f} / "
              f"{results['parse']['ours_s'][-1]:.2f} s, pipeline {results['pipeline']['torch_s'][-1]:.2f} / "
              f"{results['pipeline']['ours_s'][-1]:.2f} s, construction {construct[-1]:.3f} s",
              file=sys.stderr, flush=True)

    print(f"\n{cpu_name()}; random full-size weights, {args.repetitions} interleaved rounds, taskset -c {args.cores}, "
          f"{args.threads} threads each side; times: in each process the best of 3 timed runs (parse) or 2 "
          f"(pipeline) after a warm-up, then the median over the rounds.\n")
    print("| task | PyTorch | ours | time ratio | PyTorch peak RSS | ours peak RSS | memory ratio |")
    print("|---|---|---|---|---|---|---|")
    names = {"parse": "parsing network, one 512 face", "pipeline": "whole pipeline x2, 1 MP, one face"}
    lines = []
    for task, r in results.items():
        t_torch, t_ours = median_or_none(r["torch_s"]), median_or_none(r["ours_s"])
        m_torch, m_ours = median_or_none(r["torch_kib"]), median_or_none(r["ours_kib"])
        print(f"| {names[task]} | {seconds_text(t_torch)} | {seconds_text(t_ours)} | {ratio_text(t_ours, t_torch)} "
              f"| {mib_text(m_torch)} | {mib_text(m_ours)} | {ratio_text(m_ours, m_torch)} |")
        if task in TARGETS:
            time_target, memory_target = TARGETS[task]
            lines.append(f"{task}: time ratio {t_ours / t_torch:.2f} (target <= {time_target}), memory ratio "
                         f"{m_ours / m_torch:.2f} (target <= {memory_target})")
    p = results["pipeline"]
    lines.append(f"whole processes, start to exit: PyTorch {seconds_text(median_or_none(p['torch_total_s']))} "
                 f"(load, warm-up and timed run), quorvel-faces {seconds_text(median_or_none(p['ours_total_s']))}")
    lines.append(f"engine construction from the three files: median {median_or_none(construct):.3f} s "
                 f"(target <= 0.5 s)")
    same = compare_pictures(torch_out, ours_out)
    if same is not None:
        lines.append(f"pipeline results, ours against PyTorch's (different enlargement and fit, so not equal): "
                     f"{same}")
    if quiet.busy_starts:
        lines.append(f"{quiet.busy_starts} of {quiet.runs} runs started while cores {args.cores} were busy")
    print()
    for line in lines:
        print(line)


if __name__ == "__main__":
    main()
