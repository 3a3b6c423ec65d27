"""quorlane.segment_planar_regions under a memory limit: how many workers the
chunk stage takes, its memory bound against the measured peak, and, with
--compare, the same calls on an earlier build.

Every call runs in a fresh interpreter that first sets its limit a given
number of MiB above what it maps after importing NumPy and quorlane and
making the cloud (RLIMIT_AS for "address", RLIMIT_DATA for "data"; for
"container", a memory cgroup of its own whose limit is its usage plus the
given MiB, where the machine lets it make one). Measured
there: threads (the most that the call had alive at once beside the
interpreter's own; this build's workers are those and the calling thread),
arenas (glibc malloc arenas that the call added, from
malloc_info), the growth of the peak resident set over the call (VmHWM, reset
before it) and of the mapped size (VmSize, sampled every millisecond by a
second thread, so a mapping that lasts less may be missed). Both include the
point record and KD-tree that the call builds before its chunk stage, so a
bound at or above them is at or above the stage's own peak.

The bound columns are this build's guard, recomputed here from the cloud:
"data" is the stage's working-set bound for the workers the call used, "as"
adds what the address-space side counts for every further thread (its stack
and thread-local blocks, and a 64 MiB arena for each, plus one for the
doubled mapping a new arena starts as).

Usage: python bench/bench_quorlane_memory_limits.py [--quick]
       [--compare PYTHON]   (PYTHON: an interpreter with an earlier build
                             installed, e.g. a venv made by ./dev setup in a
                             worktree of that commit)
"""

import argparse
import json
import os
import pathlib
import resource
import subprocess
import sys
import textwrap

import numpy as np
from harness import machine_line

DATA = pathlib.Path(__file__).resolve().parent.parent.parent / "shared" / "data" / "real"
DATA = pathlib.Path(os.environ.get("PLANEKIT_DATA", DATA))
HERE = pathlib.Path(__file__).resolve().parent
MIB = 1 << 20

THREE_PLANES = """
rng = np.random.default_rng(9); n = {n}; k = n // 3
pts = np.r_[np.c_[rng.random((k, 2)) * [8, 5], rng.normal(0, 0.004, k)],
            np.c_[rng.random(k) * 8, 5 + rng.normal(0, 0.004, k), rng.random(k) * 2.7],
            np.c_[rng.normal(0, 0.004, n - 2 * k), rng.random(n - 2 * k) * 5,
                  rng.random(n - 2 * k) * 2.7]].astype(np.float32)
"""
CLOUDS = {
    "hall 1 M": f"sys.path.insert(0, {str(HERE)!r})\nfrom harness import surface_scene\n"
    "pts = surface_scene(1_000_000)[0]",
    "office scan 254 k": f"pts = np.fromfile({str(DATA / 'indoor_office1_kinect.f32')!r}, "
    "'<f4').reshape(-1, 3)",
    "three planes 600 k": THREE_PLANES.format(n=600_000),
    "three planes 2.5 M": THREE_PLANES.format(n=2_500_000),
    "plane 5 k": "rng = np.random.default_rng(1)\n"
    "pts = np.c_[rng.random((5000, 2)), np.zeros(5000)].astype(np.float32)",
    "cube 5 k": "pts = np.random.default_rng(9).random((5000, 3)).astype(np.float32)",
}
ONE_POINT_CHUNKS = {"chunking": {"target_points_per_chunk": 1}, "merge": {"enabled": False}}
GRID_20 = {"chunking": {"mode": "explicit", "chunk_x": 20, "chunk_y": 20, "chunk_z": 20}}

# (cloud, arguments, [(limit kind, MiB above the interpreter's mapping or None)])
BOUND_CASES = [
    (
        "hall 1 M",
        {},
        [
            ("address", None),
            ("address", 600),
            ("address", 350),
            ("address", 180),
            ("container", 120),
        ],
    ),
    ("office scan 254 k", {}, [("address", None), ("address", 300), ("address", 120)]),
    ("three planes 600 k", {}, [("address", None), ("address", 400), ("data", 100)]),
    ("plane 5 k", ONE_POINT_CHUNKS, [("address", None), ("address", 200), ("data", 30)]),
    ("cube 5 k", GRID_20, [("address", None), ("address", 200), ("address", 30)]),
]

CHILD = """
import ctypes, json, os, resource, sys, threading, time
import numpy as np
import quorlane
{cloud}
pts = np.ascontiguousarray(pts, dtype=np.float32)
libc = ctypes.CDLL(None)
libc.open_memstream.restype = ctypes.c_void_p

def arenas():
    buf, size = ctypes.c_char_p(), ctypes.c_size_t()
    stream = libc.open_memstream(ctypes.byref(buf), ctypes.byref(size))
    libc.malloc_info(0, ctypes.c_void_p(stream))
    libc.fclose(ctypes.c_void_p(stream))
    count = ctypes.string_at(buf, size.value).count(b"<heap nr=")
    libc.free(buf)
    return count

def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) << 10 for line in f if line.startswith(key + ":"))

def threads():
    return len(os.listdir("/proc/self/task"))

most = [0, 0]  # threads, mapped bytes
def watch(stop):
    while not stop.is_set():
        most[0] = max(most[0], threads())
        most[1] = max(most[1], status("VmSize"))
        time.sleep(0.001)

stop = threading.Event()
watcher = threading.Thread(target=watch, args=(stop,))
watcher.start()
time.sleep(0.05)
base_threads = threads()  # the interpreter's, its BLAS pool's and the watcher
arenas_before = arenas()
kind, mib = {kind!r}, {mib!r}
group = None
if kind == "container":
    for root, limit, usage in (("/sys/fs/cgroup/memory", "memory.limit_in_bytes",
                                "memory.usage_in_bytes"),
                               ("/sys/fs/cgroup", "memory.max", "memory.current")):
        try:
            group = os.path.join(root, "planekit_bench_%d" % os.getpid())
            os.mkdir(group)
            with open(os.path.join(group, "cgroup.procs"), "w") as f:
                f.write(str(os.getpid()))
            with open(os.path.join(group, usage)) as f:
                used = int(f.read())
            with open(os.path.join(group, limit), "w") as f:
                f.write(str(used + (mib << 20)))
            break
        except OSError:
            group = None
    if group is None:
        print(json.dumps(dict(outcomes=["no memory cgroup can be made here"], failed=True)))
        sys.exit(0)
elif mib is not None:
    which, field = {{"address": (resource.RLIMIT_AS, "VmSize"),
                    "data": (resource.RLIMIT_DATA, "VmData")}}[kind]
    resource.setrlimit(which, (status(field) + (mib << 20), resource.getrlimit(which)[1]))
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak resident set starts again from the current one
size0, rss0 = status("VmSize"), status("VmRSS")
devnull = os.open(os.devnull, os.O_WRONLY)
saved = os.dup(1)
os.dup2(devnull, 1)  # the stage lines
outcomes = []
started = time.perf_counter()
for _ in range({repeat}):
    most[0] = most[1] = 0
    try:
        labels, info = quorlane.segment_planar_regions(pts, **{arguments!r})
        outcomes.append("{{}} chunks, {{}} regions, {{}} threads".format(
            info["num_chunks"], info["num_regions_post_merge"],
            max(most[0] - base_threads, 0)))
    except (RuntimeError, MemoryError) as error:
        outcomes.append(type(error).__name__ + ": " + str(error))
seconds = (time.perf_counter() - started) / {repeat}
os.dup2(saved, 1)
stop.set()
watcher.join()
if group is not None:  # back to the parent group, then the group goes
    with open(os.path.join(os.path.dirname(group), "cgroup.procs"), "w") as f:
        f.write(str(os.getpid()))
    os.rmdir(group)
print(json.dumps(dict(
    outcomes=outcomes, seconds=seconds, threads=max(most[0] - base_threads, 0),
    arenas=arenas() - arenas_before, hwm_mib=(status("VmHWM") - rss0) / 2**20,
    peak_map_mib=(most[1] - size0) / 2**20)))
"""


def run_child(python, cloud, arguments, kind, mib, repeat=1, timeout=1800):
    code = CHILD.format(
        cloud=textwrap.dedent(CLOUDS[cloud]),
        arguments=arguments,
        kind=kind,
        mib=mib,
        repeat=repeat,
    )
    out = subprocess.run(
        [python, "-c", code], check=False, capture_output=True, text=True, timeout=timeout
    )
    if out.returncode != 0:
        last = (out.stderr.strip().splitlines() or ["?"])[-1]
        return {"outcomes": [f"process ended ({out.returncode}): {last}"], "failed": True}
    return json.loads(out.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------- the guard's bound


def chunk_grid(n, target, extent):
    d = int(np.ceil(n / target))
    g = [1, 1, 1]
    if d <= 1:
        return g
    e = [np.float32(x) if x > np.float32(0.001) else np.float32(0.001) for x in extent]
    while g[0] * g[1] * g[2] < d:
        cx, cy, cz = (e[a] / np.float32(g[a]) for a in range(3))
        if cz > max(cx, cy):
            g[2] += 1
        elif cy > cx:
            g[1] += 1
        else:
            g[0] += 1
    return g


def stage_bound(pts, arguments, workers, epsilon=0.03, tau=80):
    """The guard's working-set bound of the chunk stage for `workers`, in bytes,
    recomputed from the cloud with the same float32 cell arithmetic."""
    chunking = arguments.get("chunking", {})
    p = np.asarray(pts, np.float32)
    n = len(p)
    lo = np.fmin.reduce(p, axis=0) - np.float32(0.001)
    hi = np.fmax.reduce(p, axis=0) + np.float32(0.001)
    extent = hi - lo
    if chunking.get("mode") == "explicit":
        g = [chunking.get(f"chunk_{a}", 1) for a in "xyz"]
    else:
        g = chunk_grid(n, chunking.get("target_points_per_chunk", 250000), extent)
    size = extent / np.array(g, np.float32)
    halo = np.float32(epsilon) * np.float32(chunking.get("overlap_factor", 3.0))

    def index(q, count):
        with np.errstate(invalid="ignore"):
            i = np.where(q >= np.float32(count - 1), count - 1, np.trunc(q))
            return np.where(q >= 0, i, 0).astype(np.int64)

    with np.errstate(invalid="ignore", over="ignore"):
        low = np.stack([index(((p[:, a] - halo) - lo[a]) / size[a], g[a]) for a in range(3)], 1)
        high = np.stack([index(((halo + p[:, a]) - lo[a]) / size[a], g[a]) for a in range(3)], 1)
    span = high - low + 1
    copies = int(np.prod(span, axis=1).sum())
    cells = g[0] * g[1] * g[2]
    if cells <= n:
        counts = np.zeros(cells, np.int64)
        for dx in range(int(span[:, 0].max())):
            for dy in range(int(span[:, 1].max())):
                for dz in range(int(span[:, 2].max())):
                    d = np.array([dx, dy, dz])
                    inside = np.all(d < span, axis=1)
                    c = low[inside] + d
                    np.add.at(counts, (c[:, 0] * g[1] + c[:, 1]) * g[2] + c[:, 2], 1)
        chunks = int(np.count_nonzero(counts))
        grown = int(np.sort(counts)[::-1][:workers].sum())
    else:
        chunks = min(copies, cells)
        grown = min(copies, workers * n)
    return 24 * copies + 48 * (copies // tau) + 384 * chunks + 24 * n + 128 * grown


def thread_bytes():
    """What the address-space side counts for one more thread: its stack (the
    stack limit, 8 MiB when unset), a guard page and two pages of thread-local
    blocks, besides its 64 MiB arena."""
    stack = resource.getrlimit(resource.RLIMIT_STACK)[0]
    stack = 8 * MIB if stack in (resource.RLIM_INFINITY, 0) else stack
    return stack + 3 * 4096


def cloud_points(cloud):
    scope = {"np": np, "sys": sys}
    exec(textwrap.dedent(CLOUDS[cloud]), scope)  # noqa: S102 (the script's own cloud code)
    return scope["pts"]


def bound_table(python):
    print("\nbound of the chunk stage against the measured peak (this build)")
    print(
        f"  {'case':20s} {'limit':>14s} {'workers':>7s} {'arenas':>6s} {'seconds':>7s}"
        f" {'data bound':>10s} {'peak RSS':>8s} {'ratio':>5s} {'as bound':>9s} {'peak map':>8s}"
        "  outcome"
    )
    for cloud, arguments, limits in BOUND_CASES:
        pts = cloud_points(cloud)
        for kind, mib in limits:
            r = run_child(python, cloud, arguments, kind, mib)
            limit = "none" if mib is None else f"{kind} +{mib}"
            if r.get("failed") or not r["outcomes"][0][0].isdigit():
                print(f"  {cloud:20s} {limit:>14s}  {r['outcomes'][0]}")
                continue
            w = r["threads"] + 1  # and the calling thread
            data = stage_bound(pts, arguments, w) / MIB
            new_arenas = r["arenas"]
            mapped = data + (w - 1) * thread_bytes() / MIB + (64 * (w if w > 1 else 0))
            print(
                f"  {cloud:20s} {limit:>14s} {w:7d} {new_arenas:6d} {r['seconds']:7.1f}"
                f" {data:10.0f} {r['hwm_mib']:8.0f} {data / r['hwm_mib']:5.1f}"
                f" {mapped:9.0f} {r['peak_map_mib']:8.0f}  {r['outcomes'][0]}"
            )


# ---------------------------------------------------------------- earlier build

REPRODUCTIONS = [
    ("cube 5 k", GRID_20, "address", 415, 1),
    ("plane 5 k", ONE_POINT_CHUNKS, "address", 915, 3),
    ("plane 5 k", ONE_POINT_CHUNKS, "data", 120, 1),
    ("three planes 600 k", {}, "address", 200, 1),
    ("three planes 2.5 M", {}, "address", 860, 1),
    ("hall 1 M", {}, "container", 120, 1),
]


def least_limit(python, cloud, lo, hi, step=8):
    """The least address-space limit (MiB above the interpreter's mapping, to
    `step`) under which the default call returns labels; hi is assumed to."""
    while hi - lo > step:
        mid = (lo + hi) // 2
        r = run_child(python, cloud, {}, "address", mid)
        ok = not r.get("failed") and r["outcomes"][0][0].isdigit()
        lo, hi = (lo, mid) if ok else (mid, hi)
    return hi


def compare_table(python, earlier, quick):
    print("\nthe same calls on this build and on", earlier)
    for cloud, arguments, kind, mib, repeat in REPRODUCTIONS:
        if quick and cloud == "three planes 2.5 M":
            continue
        for label, py in (("this", python), ("earlier", earlier)):
            r = run_child(py, cloud, arguments, kind, mib, repeat=repeat)
            seconds = f"{r['seconds']:7.1f}" if "seconds" in r else "      -"
            peak = f"{r['hwm_mib']:5.0f}" if "hwm_mib" in r else "    -"
            print(
                f"  {cloud:20s} {kind:>8s} +{mib:<4d} {label:8s} {seconds} s  peak RSS +{peak} MiB"
                f"  {' | '.join(o[:90] for o in r['outcomes'])}"
            )
    if quick:
        return
    print("\nleast address-space limit (MiB above the interpreter's mapping) of a default call")
    for cloud in ("office scan 254 k", "hall 1 M"):
        row = [least_limit(py, cloud, 0, 400) for py in (python, earlier)]
        print(f"  {cloud:20s} this build +{row[0]}, earlier build +{row[1]}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--compare", help="interpreter with an earlier build installed")
    parser.add_argument("--quick", action="store_true", help="skip the slowest cases")
    args = parser.parse_args()
    print("quorlane.segment_planar_regions under memory limits;", machine_line())
    bound_table(sys.executable)
    if args.compare:
        compare_table(sys.executable, args.compare, args.quick)


if __name__ == "__main__":
    main()
