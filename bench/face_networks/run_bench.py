#!/usr/bin/python3
"""Times both face networks in PyTorch and in our engine, side by side, and prints the comparison.

Every measurement is a fresh process pinned to the same cores with the same thread count; rounds alternate
PyTorch and ours network by network, so a busier machine slows both sides alike. See README.md.
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKOUT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(CHECKOUT, "scripts", "fixtures"))

from pngio import read_png  # noqa: E402

PYTHON = "/usr/bin/python3"  # Debian's, which has python3-torch
NETWORKS = ("clean", "RestoreFormer")
TIME_TARGET = 0.33
MEMORY_TARGET = {"clean": 0.4, "RestoreFormer": 0.4}
PEAK_SHARE_TARGET = 0.6


def find_program(build, name, places):
    for place in places:
        path = os.path.join(build, place, name)
        if os.access(path, os.X_OK):
            return path
    return None


def run_measured(command, env):
    """Runs `command`; returns (exit code, stdout, stderr, the process's peak RSS in KiB)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        child = subprocess.Popen(command, stdout=out, stderr=err, env=env)
        # wait4 rather than wait: it also hands back this child's own resource usage.
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        return child.returncode, out.read().decode(errors="replace"), err.read().decode(errors="replace"), \
            usage.ru_maxrss


def busy_share(cores, seconds=1.0):
    """How busy the listed cores (a taskset list such as "0,1" or "0-3") were over `seconds`, 0..1."""
    wanted = set()
    for part in cores.split(","):
        first, _, last = part.partition("-")
        wanted.update(range(int(first), int(last or first) + 1))

    def sample():
        ticks = {}
        for line in open("/proc/stat"):
            name, *values = line.split()
            if name.startswith("cpu") and name[3:].isdigit() and int(name[3:]) in wanted:
                values = [int(v) for v in values]
                ticks[name] = (sum(values), values[3] + values[4])  # all, idle + iowait
        return ticks

    before = sample()
    time.sleep(seconds)
    after = sample()
    total = sum(after[c][0] - before[c][0] for c in after)
    idle = sum(after[c][1] - before[c][1] for c in after)
    return 1.0 - idle / total if total else 0.0


class Quiet:
    """Waits before each measured run until the pinned cores are idle, since other work on them would
    slow whichever side happens to run; counts the runs that had to start anyway."""

    def __init__(self, cores, patience):
        self.cores, self.patience = cores, patience
        self.runs, self.busy_starts = 0, 0

    def wait(self):
        self.runs += 1
        waited = 0.0
        while busy_share(self.cores) > 0.2:
            waited += 1.0
            if waited >= self.patience:
                self.busy_starts += 1
                return


def parse_value(text, name):
    """The number after `name` on a line of face_network_bench's output, or None."""
    for line in text.splitlines():
        match = re.match(rf"{name}\s+(\d+(?:\.\d*)?)", line.strip())
        if match:
            return float(match.group(1))
    return None


def parse_median_seconds(text):
    """The median seconds per restore from face_network_bench's output: the number after "median" (in s
    unless "ms" follows), or the output itself when it is a single number."""
    for line in text.splitlines():
        match = re.search(r"median\D*?(\d+(?:\.\d*)?(?:[eE][-+]?\d+)?)\s*(ms|s)?\b", line, re.IGNORECASE)
        if match:
            return float(match.group(1)) / (1000.0 if match.group(2) == "ms" else 1.0)
    try:
        return float(text.strip())
    except ValueError:
        return None


def prepare(cache, work, remake, env):
    """The face in this run's own folder `work` (runs side by side share only the weights), and the
    checkpoints in the cache, made when missing."""
    os.makedirs(cache, exist_ok=True)
    face = os.path.join(work, "face512.png")
    shutil.copyfile(os.path.join(CHECKOUT, "tests", "data", "engine", "face-512.png"), face)
    weights = {}
    for arch in NETWORKS:
        weights[arch] = os.path.join(cache, f"{arch}-512-random.pth")
        if remake or not os.path.exists(weights[arch]):
            print(f"making {weights[arch]} ...", file=sys.stderr, flush=True)
            subprocess.run([PYTHON, os.path.join(HERE, "torch_side.py"), "make", arch, weights[arch]],
                           check=True, env=env)
    return face, weights


def fail(what, code, err):
    raise SystemExit(f"{what} failed (exit {code}):\n{err.strip()[-2000:]}")


def compare_pictures(a, b):
    if not (os.path.exists(a) and os.path.exists(b)):
        return None
    x, y = read_png(a).astype(int), read_png(b).astype(int)
    if x.shape != y.shape:
        return f"sizes differ ({x.shape} vs {y.shape})"
    differ = float((x != y).mean()) * 100.0
    return f"max 8-bit difference {int(abs(x - y).max())}, {differ:.2f} % of values differ"


def cpu_name():
    """The processor's model name and its widest vector instruction set, from /proc/cpuinfo."""
    name, flags = "unknown", set()
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                name = line.split(":", 1)[1].strip()
            elif line.startswith("flags"):
                flags = set(line.split(":", 1)[1].split())
    except OSError:
        pass
    vectors = "AVX-512" if "avx512f" in flags else "AVX2+FMA" if {"avx2", "fma"} <= flags else "SSE2"
    return f"{name}, {os.cpu_count()} logical cores, {vectors}"


def spread_text(median, values):
    return "-" if median is None else f"{median:.2f} s ({min(values):.2f}-{max(values):.2f})"


def median_or_none(values):
    return statistics.median(values) if values else None


def mib_text(kib):
    return "-" if kib is None else f"{kib / 1024:.0f} MiB"


def ratio_text(ours, theirs):
    return "-" if ours is None or theirs is None else f"{ours / theirs:.2f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(CHECKOUT, "build"),
                        help="build folder with bench/face_networks/face_network_bench and bin/quorvel-faces")
    parser.add_argument("--cache", default="/var/tmp/quorvel-bench",
                        help="where the random full-size checkpoints are made once (outside the checkout)")
    parser.add_argument("-n", "--repetitions", type=int, default=5)
    parser.add_argument("--cores", default="0,1", help="core list for taskset")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--networks", default=",".join(NETWORKS))
    parser.add_argument("--patience", type=float, default=120.0,
                        help="seconds to wait for the pinned cores to be idle before each run")
    parser.add_argument("--remake", action="store_true", help="make the random checkpoints again")
    args = parser.parse_args()
    networks = [n for n in args.networks.split(",") if n]
    if any(n not in NETWORKS for n in networks):
        raise SystemExit(f"networks are {', '.join(NETWORKS)}")
    # PyTorch and the other packages the benchmarks add.
    subprocess.run(["bash", os.path.join(CHECKOUT, "scripts", "install-deps.sh"), "build", "test", "bench"],
                   check=True)

    env = dict(os.environ, OMP_NUM_THREADS=str(args.threads), OPENBLAS_NUM_THREADS=str(args.threads),
               MKL_NUM_THREADS=str(args.threads))
    pin = ["taskset", "-c", args.cores]
    # Restored faces go to a folder of this run's own: another run of the benchmark must not overwrite them
    # before they are compared.
    work = tempfile.mkdtemp(prefix="face-network-bench-")
    try:
        run(args, networks, env, pin, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run(args, networks, env, pin, work):
    face, weights = prepare(args.cache, work, args.remake, env)
    bench = find_program(args.build, "face_network_bench", ["bench/face_networks", "bin", "bench"])
    faces = find_program(args.build, "quorvel-faces", ["bin", "engine/cli"])
    notes = []
    if bench is None:
        notes.append(f"face_network_bench not found under {args.build} (bench/face_networks, bin): "
                     "our restore time is not measured")
    if faces is None:
        notes.append(f"quorvel-faces not found under {args.build} (bin, engine/cli): "
                     "our peak memory is not measured")

    quiet = Quiet(args.cores, args.patience)
    results = {n: {"torch_s": [], "torch_cpu": [], "torch_kib": [], "ours_s": [], "ours_cpu": [], "ours_kib": [],
                   "ours_madds": []} for n in networks}
    # The multiply-add peak is measured once per round beside the runs, under the same load as they are.
    peaks = []
    fma_peak = find_program(args.build, "fma_peak", ["bench/face_networks", "bin", "bench"])
    if fma_peak is None:
        notes.append(f"fma_peak not found under {args.build}: the arithmetic rate is not set against the peak")
    for round_number in range(1, args.repetitions + 1):
        if fma_peak is not None:
            quiet.wait()
            code, out, err, _ = run_measured(pin + [fma_peak, str(args.threads)], env)
            match = re.search(r"peak (\d+(?:\.\d*)?) GFLOP/s", out)
            if code == 0 and match:
                peaks.append((float(match.group(1)), out.strip()))
        for arch in networks:
            r = results[arch]
            torch_out = os.path.join(work, f"out-{arch}-torch.png")
            torch_command = [PYTHON, os.path.join(HERE, "torch_side.py"), "time", arch, weights[arch], face,
                             torch_out]
            quiet.wait()
            code, out, err, kib = run_measured(pin + torch_command, env)
            if code != 0:
                fail(f"PyTorch {arch}", code, err)
            timed = json.loads(out.strip().splitlines()[-1])
            r["torch_s"].append(timed["seconds"])
            r["torch_cpu"].append(timed["cpu_seconds"])
            r["torch_kib"].append(kib)
            line = (f"round {round_number}/{args.repetitions} {arch}: "
                    f"PyTorch {r['torch_s'][-1]:.2f} s, {kib / 1024:.0f} MiB")

            if bench is not None:
                quiet.wait()
                code, out, err, _ = run_measured(pin + [bench, weights[arch], arch, "1"], env)
                seconds = parse_median_seconds(out) if code == 0 else None
                if seconds is None:
                    fail(f"face_network_bench {arch} (output: {out.strip()[-300:]!r})", code, err)
                r["ours_s"].append(seconds)
                r["ours_cpu"].append(parse_value(out, "cpu"))
                r["ours_madds"].append(parse_value(out, "multiply-adds"))
                line += f"; ours {seconds:.2f} s"
            if faces is not None:
                ours_out = os.path.join(work, f"out-{arch}-ours.png")
                quiet.wait()
                code, out, err, kib = run_measured(
                    pin + [faces, "--aligned", "--no-noise", "-i", face, "-o", ours_out, "-m", weights[arch],
                           "-a", arch], env)
                if code != 0:
                    fail(f"quorvel-faces {arch}", code, err)
                r["ours_kib"].append(kib)
                line += f", {kib / 1024:.0f} MiB"
            print(line, file=sys.stderr, flush=True)

    print(f"\nOne 512x512 face, random weights, {args.repetitions} interleaved rounds, "
          f"taskset -c {args.cores}, {args.threads} threads each side; medians over the rounds "
          f"(min and max in brackets). CPU: {cpu_name()}.\n")
    print("| network | PyTorch time | ours time | time ratio | PyTorch CPU time | ours CPU time | CPU ratio "
          "| PyTorch peak RSS | ours peak RSS | memory ratio |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    verdicts = []
    for arch in networks:
        r = results[arch]
        t_torch, t_ours = median_or_none(r["torch_s"]), median_or_none(r["ours_s"])
        c_torch, c_ours = median_or_none(r["torch_cpu"]), median_or_none([v for v in r["ours_cpu"] if v])
        m_torch, m_ours = median_or_none(r["torch_kib"]), median_or_none(r["ours_kib"])
        print(f"| {arch} | {spread_text(t_torch, r['torch_s'])} | {spread_text(t_ours, r['ours_s'])} | "
              f"{ratio_text(t_ours, t_torch)} | {spread_text(c_torch, r['torch_cpu'])} | "
              f"{spread_text(c_ours, [v for v in r['ours_cpu'] if v])} | {ratio_text(c_ours, c_torch)} | "
              f"{mib_text(m_torch)} | {mib_text(m_ours)} | {ratio_text(m_ours, m_torch)} |")
        for what, ours, theirs in (("time", t_ours, t_torch), ("CPU time", c_ours, c_torch)):
            if ours is not None and theirs:
                met = ours / theirs <= TIME_TARGET
                verdicts.append(f"{arch}: {what} ratio {ours / theirs:.2f} (target <= {TIME_TARGET}): "
                                f"{'met' if met else 'NOT met'}")
        if arch in MEMORY_TARGET and m_ours is not None:
            met = m_ours / m_torch <= MEMORY_TARGET[arch]
            verdicts.append(f"{arch}: memory ratio {m_ours / m_torch:.2f} (target <= {MEMORY_TARGET[arch]}): "
                            f"{'met' if met else 'NOT met'}")
        madds = median_or_none([v for v in r["ours_madds"] if v])
        if madds and t_ours:
            rate = 2.0 * madds / t_ours
            line = f"{arch}: the convolutions executed {madds:.1f} G multiply-adds per restore, {rate:.0f} GFLOP/s"
            if peaks:
                peak = statistics.median(p for p, _ in peaks)
                met = rate / peak >= PEAK_SHARE_TARGET
                line += (f", {100 * rate / peak:.0f} % of the measured peak (median {peak:.0f} GFLOP/s, "
                         f"{min(p for p, _ in peaks):.0f}-{max(p for p, _ in peaks):.0f}; {peaks[0][1].split(':')[0]}"
                         f"; target >= {100 * PEAK_SHARE_TARGET:.0f} %): {'met' if met else 'NOT met'}")
            verdicts.append(line)
        same = compare_pictures(os.path.join(work, f"out-{arch}-torch.png"),
                                os.path.join(work, f"out-{arch}-ours.png"))
        if same is not None:
            verdicts.append(f"{arch}: our restored face against PyTorch's: {same}")
    if quiet.busy_starts:
        notes.append(f"{quiet.busy_starts} of {quiet.runs} runs started while cores {args.cores} were busy "
                     f"with other work (after waiting {args.patience:.0f} s): those figures are slowed by it")
    print()
    for line in verdicts + notes:
        print(line)


if __name__ == "__main__":
    main()
