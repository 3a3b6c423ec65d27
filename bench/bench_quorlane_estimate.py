"""Timing of quorlane.estimate_parameters on generated scenes and real scans.

Each case runs in its own subprocess so that its peak resident memory
(ru_maxrss) is its own. Reports points/second over the whole call (conversion,
KD-tree build over all points and the sampled estimate). When SciPy is
installed, the same tree build plus the 8-nearest-neighbour spacing of the
same number of sampled points is timed with cKDTree beside it, as a yardstick
for the part of the work that a generic KD-tree library covers.

    python bench/bench_quorlane_estimate.py [--quick]
"""

import argparse
import json
import pathlib
import resource
import subprocess
import sys
import time

import numpy as np

REAL = pathlib.Path(__file__).resolve().parents[1].parent / "shared" / "data" / "real"
REAL_CANDIDATES = [REAL, pathlib.Path("/work/shared/data/real")]


def room_scene(n, seed=0):
    """A box room (floor, ceiling, four walls) with 1 mm noise and 10 % clutter."""
    rng = np.random.default_rng(seed)
    n_clutter = n // 10
    n_planes = n - n_clutter
    face = rng.integers(0, 6, n_planes)
    u, v = rng.uniform(0.0, 1.0, (2, n_planes))
    size = np.array([8.0, 6.0, 3.0])
    pts = np.empty((n_planes, 3))
    axis = face // 2
    for a in range(3):
        sel = axis == a
        others = [b for b in range(3) if b != a]
        pts[sel, a] = np.where(face[sel] % 2 == 0, 0.0, size[a])
        pts[sel, others[0]] = u[sel] * size[others[0]]
        pts[sel, others[1]] = v[sel] * size[others[1]]
        pts[sel, a] += rng.normal(0.0, 0.001, sel.sum())
    clutter = rng.uniform([1, 1, 0], [7, 5, 2], (n_clutter, 3))
    return np.concatenate([pts, clutter]).astype(np.float32)


def load_case(name, n):
    if name == "room":
        return room_scene(n)
    for root in REAL_CANDIDATES:
        path = root / f"{name}.f32"
        if path.exists():
            return np.fromfile(path, "<f4").reshape(-1, 3)
    return None


def run_case(name, n, sample_size, peer):
    pts = load_case(name, n)
    if pts is None:
        return None
    base_rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    out = {"case": name, "points": len(pts), "sample_size": sample_size}
    if peer:
        from scipy.spatial import cKDTree

        t = time.perf_counter()
        tree = cKDTree(pts, leafsize=10)
        idx = np.random.default_rng(0).permutation(len(pts))[: min(len(pts), sample_size)]
        tree.query(pts[idx], k=8, workers=1)
        out["scipy_seconds"] = time.perf_counter() - t
    else:
        import quorlane

        quorlane.estimate_parameters(pts[:1000], sample_size=100)  # warm-up
        t = time.perf_counter()
        eps, tau, alpha, info = quorlane.estimate_parameters(pts, sample_size=sample_size)
        out["seconds"] = time.perf_counter() - t
        out["estimate_seconds"] = info["estimate_seconds"]
        out["result"] = [eps, tau, alpha, info["base_spacing"]]
    out["peak_rss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    out["input_rss_mb"] = base_rss / 1024
    return out


def in_subprocess(name, n, sample_size, peer):
    cmd = [sys.executable, __file__, "--one", json.dumps([name, n, sample_size, peer])]
    proc = subprocess.run(cmd, capture_output=True, text=True, check=True)
    return json.loads(proc.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="small sizes only")
    parser.add_argument("--one", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        print(json.dumps(run_case(*json.loads(args.one))))
        return
    try:
        import scipy  # noqa: F401

        have_scipy = True
    except ImportError:
        have_scipy = False

    sizes = [100_000] if args.quick else [100_000, 1_000_000, 5_000_000]
    cases = [("room", n, 50_000) for n in sizes]
    if not args.quick:
        cases += [("room", 1_000_000, s) for s in (5_000, 500_000)]
        cases += [
            (name, 0, 50_000)
            for name in (
                "indoor_room_scan1",
                "indoor_office1_kinect",
                "table_mug_stereo",
                "facade_region_growing",
                "lidar_autzen_trim",
            )
        ]
    header = (
        f"{'case':<24}{'points':>10}{'sample':>9}{'seconds':>9}{'Mpts/s':>8}"
        f"{'peak MB':>9}{'scipy s':>9}  epsilon, tau, alpha_deg, base_spacing"
    )
    print(header)
    for name, n, sample_size in cases:
        r = in_subprocess(name, n, sample_size, False)
        if r is None:
            continue
        peer = in_subprocess(name, n, sample_size, True) if have_scipy else None
        peer_s = f"{peer['scipy_seconds']:9.3f}" if peer else f"{'-':>9}"
        eps, tau, alpha, spacing = r["result"]
        print(
            f"{name:<24}{r['points']:>10}{sample_size:>9}{r['seconds']:9.3f}"
            f"{r['points'] / r['seconds'] / 1e6:8.2f}{r['peak_rss_mb']:9.0f}{peer_s}"
            f"  {eps:.4g}, {tau}, {alpha:.3f}, {spacing:.4g}"
        )


if __name__ == "__main__":
    main()
