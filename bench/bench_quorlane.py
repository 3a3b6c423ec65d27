"""Timing of quorlane.segment_planar_regions on generated halls of several sizes and
on real scans, with points per second and peak memory.

Peers have no region growing of this kind, so they appear for the two stages they
share with it: Open3D's radius normals (estimate_normals) and SciPy's cKDTree radius
query (one neighbourhood per point), at the same neighbour radius, when installed.

Every case runs in a fresh subprocess so that its peak resident memory is its own.
Usage: python bench/bench_quorlane.py [--sizes 100000 1000000 5000000]
[--real NAME ...] [--repeat N] [--no-peers]. The real scans are read from
../shared/data/real beside the repository, or from $PLANEKIT_DATA.
"""

import argparse
import json
import os
import pathlib
import resource
import subprocess
import sys
import time

import numpy as np

DATA = pathlib.Path(__file__).resolve().parent.parent.parent / "shared" / "data" / "real"
DATA = pathlib.Path(os.environ.get("PLANEKIT_DATA", DATA))

# Generated halls: 3 cm between points, 3 mm noise, default parameters. epsilon
# (0.03) bounds the squared neighbour distance (neighbours within 17 cm, about 100
# per point) and is the linear scale of the plane bound (9 cm) and of the voxels
# that split regions (3.5 cm, just over the spacing).
SPACING = 0.03
NOISE = 0.003
# Real scans are rescaled to the spacing the defaults suit (as the demo does).
TARGET_SPACING = 0.025
REAL_SCANS = ["indoor_room_scan1", "indoor_office1_kinect", "lidar_autzen_trim"]


def patch(rng, origin, u, v, size_u, size_v):
    origin, u, v = (np.asarray(x, dtype=np.float64) for x in (origin, u, v))
    a, b = np.meshgrid(np.arange(0, size_u, SPACING), np.arange(0, size_v, SPACING), indexing="ij")
    a = a.ravel() + rng.uniform(-0.2, 0.2, a.size) * SPACING
    b = b.ravel() + rng.uniform(-0.2, 0.2, b.size) * SPACING
    pts = origin + a[:, None] * u + b[:, None] * v
    return pts + rng.normal(0.0, NOISE, (a.size, 1)) * np.cross(u, v)


def hall(n_target, seed=0):
    """A square hall (floor, four walls 3 high) with a grid of boxes (top and two
    sides each), sized to about n_target points."""
    rng = np.random.default_rng(seed)
    # Area per side length: floor side^2, walls 4 * 3 * side, boxes about 3.3 m^2
    # per 9 m^2 of floor; solve area(side) = n_target * spacing^2.
    a, b, c = 1.0 + 3.3 / 9.0, 12.0, -n_target * SPACING**2
    side = (-b + np.sqrt(b * b - 4 * a * c)) / (2 * a)
    ex, ey, ez = np.eye(3)
    parts = [patch(rng, (0, 0, 0), ex, ey, side, side)]
    for y in (0.0, side):
        parts.append(patch(rng, (0, y, 0.05), ex, ez, side, 3.0))
    for x in (0.0, side):
        parts.append(patch(rng, (x, 0.05, 0.05), ey, ez, side - 0.1, 3.0))
    for i in range(max(1, int(side / 3))):
        for j in range(max(1, int(side / 3))):
            x, y = 1 + 3 * i, 1 + 3 * j
            w, d, h = rng.uniform(0.6, 1.5, 3)
            parts.append(patch(rng, (x, y, h), ex, ey, w, d))
            parts.append(patch(rng, (x, y - 0.04, 0.05), ex, ez, w, h - 0.06))
            parts.append(patch(rng, (x - 0.04, y, 0.05), ey, ez, d, h - 0.06))
    return np.vstack(parts).astype(np.float32)


def load_scan(name):
    pts = np.fromfile(DATA / f"{name}.f32", "<f4").reshape(-1, 3)
    meta = json.loads((DATA / f"{name}.json").read_text())
    scale = TARGET_SPACING / float(meta["nn_spacing"]["median"])
    return (pts * np.float32(scale)).astype(np.float32), scale


def reset_peak_rss():
    """Restarts the peak-memory mark (Linux); False where that is not possible."""
    try:
        pathlib.Path("/proc/self/clear_refs").write_text("5")
        return True
    except OSError:
        return False


def peak_rss_mb():
    """Peak resident memory since the last reset (or since the start)."""
    try:
        for line in pathlib.Path("/proc/self/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def run_case(case, size, per_core, repeat):
    """Child process: one case, printed as JSON."""
    import quorlane

    if case == "hall":
        pts, scale = hall(size), 1.0
    else:
        pts, scale = load_scan(case)
    cores = os.cpu_count() or 1
    chunking = {"target_points_per_chunk": -(-len(pts) // cores)} if per_core else {}
    data_mb = pts.nbytes / 2**20
    reset_peak_rss()
    devnull = os.open(os.devnull, os.O_WRONLY)
    saved = os.dup(1)
    best, info = None, None
    for _ in range(repeat):
        os.dup2(devnull, 1)  # the stage lines
        start = time.perf_counter()
        labels, info = quorlane.segment_planar_regions(pts, chunking=chunking)
        seconds = time.perf_counter() - start
        os.dup2(saved, 1)
        best = seconds if best is None else min(best, seconds)
    sizes = np.unique(labels, return_counts=True)[1]
    return {
        "case": case,
        "points": len(pts),
        "scale": scale,
        "seconds": best,
        "chunks": info["num_chunks"],
        "regions": info["num_regions_post_merge"],
        "in_regions_1000": float(sizes[sizes >= 1000].sum() / len(pts)),
        "data_mb": data_mb,
        "peak_rss_mb": peak_rss_mb(),
    }


def run_peers(case, size):
    """Child process: the shared stages in Open3D and SciPy, same radius."""
    radius = float(np.sqrt(0.03))
    pts = hall(size) if case == "hall" else load_scan(case)[0]
    out = {"case": case, "points": len(pts)}
    try:
        from scipy.spatial import cKDTree

        start = time.perf_counter()
        tree = cKDTree(pts)
        tree.query_ball_point(pts, radius, return_length=True, workers=-1)
        out["scipy_radius_query_s"] = time.perf_counter() - start
    except ImportError:
        pass
    try:
        import open3d as o3d

        cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(pts.astype(np.float64)))
        start = time.perf_counter()
        cloud.estimate_normals(o3d.geometry.KDTreeSearchParamRadius(radius))
        out["open3d_normals_s"] = time.perf_counter() - start
    except ImportError:
        pass
    return out


def child(args):
    if args.child == "peers":
        result = run_peers(args.case, args.size)
    else:
        result = run_case(args.case, args.size, args.per_core, args.repeat)
    sys.stdout.write("RESULT " + json.dumps(result) + "\n")


def spawn(*extra):
    cmd = [sys.executable, __file__, *map(str, extra)]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    line = next(x for x in out.splitlines() if x.startswith("RESULT "))
    return json.loads(line[len("RESULT ") :])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sizes", type=int, nargs="*", default=[100_000, 1_000_000, 5_000_000])
    parser.add_argument("--real", nargs="*", default=REAL_SCANS)
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--no-peers", action="store_true")
    parser.add_argument("--child", choices=["case", "peers"], help=argparse.SUPPRESS)
    parser.add_argument("--case", help=argparse.SUPPRESS)
    parser.add_argument("--size", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--per-core", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args)
        return

    cores = os.cpu_count() or 1
    cases = [("hall", n) for n in args.sizes]
    cases += [(name, 0) for name in args.real if (DATA / f"{name}.f32").is_file()]
    print(f"quorlane.segment_planar_regions, {cores} hardware threads, best of {args.repeat}")
    print("chunking: default (250000 points per chunk), then about one chunk per hardware thread")
    print("peak MB: resident memory high-water mark during the call (process total);")
    print("data MB: the float32 input array; in big: points in regions of 1000 or more")
    header = (
        f"{'case':24s} {'points':>9s} {'chunks':>6s} {'seconds':>8s} {'points/s':>10s} "
        f"{'peak MB':>8s} {'data MB':>7s} {'regions':>7s} {'in big':>6s}"
    )
    print(header)
    for case, size in cases:
        for per_core in (False, True):
            extra = ["--per-core"] if per_core else []
            r = spawn(
                "--child", "case", "--case", case, "--size", size, "--repeat", args.repeat, *extra
            )
            print(
                f"{case:24s} {r['points']:9d} {r['chunks']:6d} {r['seconds']:8.2f} "
                f"{r['points'] / r['seconds']:10,.0f} {r['peak_rss_mb']:8.0f} "
                f"{r['data_mb']:7.0f} {r['regions']:7d} {r['in_regions_1000']:6.1%}"
            )
        if not args.no_peers:
            p = spawn("--child", "peers", "--case", case, "--size", size)
            parts = []
            if "scipy_radius_query_s" in p:
                parts.append(
                    f"SciPy cKDTree radius query {p['points'] / p['scipy_radius_query_s']:,.0f} points/s"
                )
            if "open3d_normals_s" in p:
                parts.append(
                    f"Open3D radius normals {p['points'] / p['open3d_normals_s']:,.0f} points/s"
                )
            if parts:
                print(f"{'':24s} peers: " + "; ".join(parts))


if __name__ == "__main__":
    main()
