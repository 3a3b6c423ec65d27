"""Throughput and peak memory of ostravin.merge_planar_regions.

Scene: the six faces of a box-shaped room, points uniformly scattered on each face
(2500 points per square metre, 2 mm noise along the normal), every face cut into
2 m x 2 m cells that carry their own label (as chunked region growing leaves a
plane), 2 % of the points unassigned. The default parameters then find about 20
neighbours per point and merge the cells of each face back into one region.

The scene of each size is generated once and saved; every measurement then runs
in a fresh subprocess that loads it, so its peak resident memory (VmHWM on Linux)
is its own: "base" is the peak before the call (interpreter, NumPy, the loaded
inputs), "peak" the peak after it.
When SciPy is installed, the same contact counting (label pairs of point pairs
closer than the radius) done with cKDTree.query_pairs and NumPy runs beside it,
also in its own subprocess.

    python bench/bench_ostravin.py [--sizes 1000000 5000000] [--repeats 3]
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np
from harness import machine_line

DENSITY = 2500.0  # points per square metre
HEIGHT = 3.0
CELL = 2.0
RADIUS = 0.05


def room_scene(n, seed=0):
    """(coords float32 (n, 3), labels int32 (n,)) for a room whose faces hold n points."""
    rng = np.random.default_rng(seed)
    area = n / DENSITY
    # 2 s^2 (floor, ceiling) + 4 s HEIGHT (walls) = area
    side = (-4 * HEIGHT + np.sqrt(16 * HEIGHT**2 + 8 * area)) / 4
    faces = [  # origin, u, v, extent u, extent v
        ((0, 0, 0), (1, 0, 0), (0, 1, 0), side, side),
        ((0, 0, HEIGHT), (1, 0, 0), (0, 1, 0), side, side),
        ((0, 0, 0), (1, 0, 0), (0, 0, 1), side, HEIGHT),
        ((0, side, 0), (1, 0, 0), (0, 0, 1), side, HEIGHT),
        ((0, 0, 0), (0, 1, 0), (0, 0, 1), side, HEIGHT),
        ((side, 0, 0), (0, 1, 0), (0, 0, 1), side, HEIGHT),
    ]
    areas = np.array([f[3] * f[4] for f in faces])
    counts = np.floor(n * areas / areas.sum()).astype(np.int64)
    counts[0] += n - counts.sum()
    coords, labels, next_label = [], [], 0
    for (origin, u, v, su, sv), m in zip(faces, counts):
        origin, u, v = (np.asarray(x, dtype=np.float64) for x in (origin, u, v))
        a = rng.uniform(0, su, m)
        b = rng.uniform(0, sv, m)
        pts = origin + a[:, None] * u + b[:, None] * v
        pts += rng.normal(0, 0.002, (m, 1)) * np.cross(u, v)
        cu = np.floor(a / CELL).astype(np.int64)
        cv = np.floor(b / CELL).astype(np.int64)
        cells_v = int(np.ceil(sv / CELL)) + 1
        cell = cu * cells_v + cv
        _, local = np.unique(cell, return_inverse=True)
        coords.append(pts.astype(np.float32))
        labels.append((local + next_label).astype(np.int32))
        next_label += int(local.max()) + 1
    coords = np.vstack(coords)
    labels = np.concatenate(labels)
    order = rng.permutation(n)  # scanner order is not sorted by label
    coords, labels = coords[order], labels[order]
    labels[rng.random(n) < 0.02] = -1
    return np.ascontiguousarray(coords), labels


def peak_mib():
    """Peak resident memory of this process. On Linux ru_maxrss keeps the parent's
    peak across fork and exec, so the per-image VmHWM is read instead."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def load_scene(path):
    return np.load(path + ".coords.npy"), np.load(path + ".labels.npy")


def child_ostravin(path, repeats):
    import ostravin

    coords, labels = load_scene(path)
    base = peak_mib()
    times, info = [], None
    for _ in range(repeats):
        t0 = time.perf_counter()
        _, info = ostravin.merge_planar_regions(coords, labels, {"neighbor_radius": RADIUS})
        times.append(time.perf_counter() - t0)
    return {"time": min(times), "base": base, "peak": peak_mib(), "info": info}


def child_scipy(path, repeats):
    from scipy.spatial import cKDTree

    coords, labels = load_scene(path)
    base = peak_mib()
    times, pairs = [], 0
    for _ in range(repeats):
        t0 = time.perf_counter()
        tree = cKDTree(coords)
        ij = tree.query_pairs(RADIUS, output_type="ndarray")
        a, b = labels[ij[:, 0]], labels[ij[:, 1]]
        keep = (a >= 0) & (b >= 0) & (a != b)
        lo = np.minimum(a[keep], b[keep]).astype(np.int64)
        hi = np.maximum(a[keep], b[keep]).astype(np.int64)
        pairs = len(np.unique((lo << 32) | hi))
        times.append(time.perf_counter() - t0)
    return {"time": min(times), "base": base, "peak": peak_mib(), "pairs": pairs}


def run_child(kind, path, repeats):
    cmd = [sys.executable, __file__, "--child", kind, "--scene", path, "--repeats", str(repeats)]
    out = subprocess.run(cmd, check=False, capture_output=True, text=True)
    if out.returncode != 0:
        return None, out.stderr.strip().splitlines()[-1:] or ["failed"]
    return json.loads(out.stdout), None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[1_000_000, 5_000_000])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--child", choices=["ostravin", "scipy"], help=argparse.SUPPRESS)
    parser.add_argument("--scene", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        run = child_ostravin if args.child == "ostravin" else child_scipy
        print(json.dumps(run(args.scene, args.repeats)))
        return
    with tempfile.TemporaryDirectory(prefix="bench_ostravin_") as tmp:
        report(args, tmp)


def report(args, tmp):
    try:
        import scipy  # noqa: F401

        have_scipy = True
    except ImportError:
        have_scipy = False
    print(f"bench_ostravin: {machine_line()}")
    print(f"best of {args.repeats}; radius {RADIUS}; merge runs on one thread")
    header = (
        f"{'points':>10} {'tool':<28} {'seconds':>8} {'Mpts/s':>7} {'base MiB':>9} {'peak MiB':>9}"
    )
    print(header)
    for n in args.sizes:
        path = os.path.join(tmp, str(n))
        coords, labels = room_scene(n)
        np.save(path + ".coords.npy", coords)
        np.save(path + ".labels.npy", labels)
        del coords, labels
        r, err = run_child("ostravin", path, args.repeats)
        if r is None:
            print(f"{n:>10} {'ostravin (merge)':<28} failed: {err}")
            continue
        info = r["info"]
        print(
            f"{n:>10} {'ostravin (merge)':<28} {r['time']:8.3f} {n / r['time'] / 1e6:7.2f} "
            f"{r['base']:9.0f} {r['peak']:9.0f}"
        )
        print(
            f"{'':>10}   regions {info['num_input_regions']} -> {info['num_output_regions']}, "
            f"adjacency pairs {info['num_adjacency_pairs']}, "
            f"merge candidates {info['num_merge_candidates']}"
        )
        if have_scipy:
            s, err = run_child("scipy", path, args.repeats)
            if s is None:
                print(f"{n:>10} {'scipy (contact pairs only)':<28} failed: {err}")
            else:
                print(
                    f"{n:>10} {'scipy (contact pairs only)':<28} {s['time']:8.3f} "
                    f"{n / s['time'] / 1e6:7.2f} {s['base']:9.0f} {s['peak']:9.0f}"
                    f"   (pairs {s['pairs']})"
                )


if __name__ == "__main__":
    main()
