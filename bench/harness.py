"""Shared pieces of the benchmark scripts: a generated room-like scene, one subprocess
per measurement (so each peak-memory figure belongs to that run alone) and the table."""

import json
import os
import subprocess
import sys
import time

import numpy as np

ROOM = (10.0, 8.0, 3.0)


def surface_scene(n, seed=0, noise=0.002, order="scan"):
    """n float32 points spread evenly over the six faces of a 10 x 8 x 3 m room and
    twelve tilted panels inside it, with Gaussian noise; returns (points, area in m^2).
    order "scan" lists them surface by surface in scan lines, as scanners deliver them;
    "shuffled" in random order, the worst case for memory locality."""
    rng = np.random.default_rng(seed)
    lx, ly, lz = ROOM
    patches = [  # origin, u, v (edge vectors)
        ((0, 0, 0), (lx, 0, 0), (0, ly, 0)),
        ((0, 0, lz), (lx, 0, 0), (0, ly, 0)),
        ((0, 0, 0), (lx, 0, 0), (0, 0, lz)),
        ((0, ly, 0), (lx, 0, 0), (0, 0, lz)),
        ((0, 0, 0), (0, ly, 0), (0, 0, lz)),
        ((lx, 0, 0), (0, ly, 0), (0, 0, lz)),
    ]
    for _ in range(12):
        origin = rng.uniform((1, 1, 0.2), (lx - 3, ly - 3, lz - 1.5))
        angle = rng.uniform(0, np.pi)
        u = np.array([np.cos(angle), np.sin(angle), 0.0]) * rng.uniform(1.0, 2.0)
        v = np.array([0.0, 0.0, 1.0]) * rng.uniform(0.5, 1.2) + rng.normal(0, 0.2, 3)
        patches.append((origin, u, v))
    origins, us, vs = (np.array([p[i] for p in patches], np.float64) for i in range(3))
    areas = np.linalg.norm(np.cross(us, vs), axis=1)
    which = rng.choice(len(patches), n, p=areas / areas.sum())
    a, b = rng.random((2, n))
    pts = origins[which] + a[:, None] * us[which] + b[:, None] * vs[which]
    pts += rng.normal(0.0, noise, (n, 3))
    if order == "scan":
        pts = pts[np.lexsort((b, np.floor(a * 400), which))]
    return pts.astype(np.float32), float(areas.sum())


def radius_for_neighbours(n, area, k):
    """Radius whose disc holds about k points at the scene's surface density."""
    return float(np.sqrt(k * area / (np.pi * n)))


def current_rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def peak_rss_mb():
    # VmHWM belongs to this process image; ru_maxrss would also count the RSS
    # that the parent had when it forked this process.
    with open("/proc/self/status") as f:
        line = next(line for line in f if line.startswith("VmHWM:"))
    return int(line.split()[1]) / 1024


def child_main(methods):
    """Runs one measurement when the script is started as
    `script --child METHOD SCENE.npy PARAM`; prints one JSON line."""
    _, _, method, scene, param = sys.argv[:5]
    pts = np.load(scene)
    base = current_rss_mb()
    started = time.perf_counter()
    extra = methods[method](pts, float(param)) or {}
    seconds = time.perf_counter() - started
    print(json.dumps({"seconds": seconds, "peak_mb": peak_rss_mb() - base, **extra}))


def measure(script, method, scene, param, timeout=3600):
    """Runs one measurement in a fresh interpreter; None when the method is unavailable."""
    out = subprocess.run(
        [sys.executable, script, "--child", method, scene, repr(float(param))],
        check=False,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    if out.returncode != 0:
        last = out.stderr.strip().splitlines()[-1:] or ["?"]
        return {"error": last[0]}
    return json.loads(out.stdout.strip().splitlines()[-1])


def print_row(label, n, result, reference_seconds=None, extra_keys=()):
    if "error" in result:
        print(f"  {label:<34} unavailable: {result['error']}")
        return
    s = result["seconds"]
    ratio = f"  x{s / reference_seconds:5.2f} of planekit" if reference_seconds else ""
    extras = "".join(f"  {k}={result[k]}" for k in extra_keys if k in result)
    print(
        f"  {label:<34} {s:8.3f} s  {n / s / 1e6:7.2f} Mpts/s  "
        f"peak +{result['peak_mb']:7.1f} MB{ratio}{extras}"
    )


def machine_line():
    cpu = "?"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return f"{cpu}, {os.cpu_count()} logical CPUs, Python {sys.version.split()[0]}"
