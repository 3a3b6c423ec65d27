"""Timing of brindel.segment_planes on generated rooms and a real scan, side by
side with the usual Open3D loop (segment_plane, drop the inliers, repeat) when
Open3D is installed.

Every case runs in a fresh subprocess; "call peak MB" is the growth of the
resident set during the call (the kernel's high-water mark restarted just
before it), so it includes the input copy, normals, tree and result. Usage: python bench/bench_brindel.py [--sizes 100000 1000000]
[--real NAME ...] [--repeat N]
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import time

import numpy as np

DATA = pathlib.Path("/work/shared/data/real")

# One parameter set for generated rooms: spacing 5 cm, noise 5 mm. epsilon is
# the inlier distance (3 cm) and the radius value of the normals search, so
# normals see the points closer than sqrt(0.03) = 17 cm (about 35 neighbours).
ROOM_PARAMS = {"epsilon": 0.03, "min_points": 200, "max_iterations_per_plane": 5000, "seed": 1}
ROOM_SPACING = 0.05
ROOM_NOISE = 0.005
# Real scans: metre units, a few millimetres between points; a tighter inlier
# distance keeps the normals neighbourhood (sqrt(epsilon)) to a few hundred points.
REAL_PARAMS = {
    "indoor_office1_kinect": {"epsilon": 0.005, "min_points": 2000, "seed": 1},
    "indoor_room_scan1": {"epsilon": 0.01, "min_points": 500, "seed": 1},
    "table_mug_stereo": {"epsilon": 0.002, "min_points": 2000, "seed": 1},
}


def rectangle(rng, origin, u, v, size_u, size_v):
    origin, u, v = (np.asarray(x, dtype=np.float64) for x in (origin, u, v))
    a = np.arange(0.0, size_u, ROOM_SPACING)
    b = np.arange(0.0, size_v, ROOM_SPACING)
    aa, bb = (x.ravel() for x in np.meshgrid(a, b, indexing="ij"))
    aa = aa + rng.uniform(-0.3, 0.3, aa.size) * ROOM_SPACING
    bb = bb + rng.uniform(-0.3, 0.3, bb.size) * ROOM_SPACING
    normal = np.cross(u, v)
    return (
        origin
        + aa[:, None] * u
        + bb[:, None] * v
        + rng.normal(0.0, ROOM_NOISE, (aa.size, 1)) * normal
    )


def box(rng, corner, size):
    x, y, z = corner
    dx, dy, dz = size
    ex, ey, ez = np.eye(3)
    return [
        rectangle(rng, (x, y, z + dz), ex, ey, dx, dy),
        rectangle(rng, (x, y, z), ex, ez, dx, dz),
        rectangle(rng, (x, y + dy, z), ex, ez, dx, dz),
        rectangle(rng, (x, y, z), ey, ez, dy, dz),
        rectangle(rng, (x + dx, y, z), ey, ez, dy, dz),
    ]


def room(n_target, seed=0):
    """A hall with floor, ceiling, four walls and a grid of boxes (tables,
    cupboards) of different sizes, scaled so it holds about n_target points,
    plus 2 % clutter."""
    rng = np.random.default_rng(seed)
    scale = np.sqrt(n_target / 100_000.0)
    w, d, h = 10.0 * scale, 8.0 * scale, 3.0
    ex, ey, ez = np.eye(3)
    parts = [
        rectangle(rng, (0, 0, 0), ex, ey, w, d),
        rectangle(rng, (0, 0, h), ex, ey, w, d),
        rectangle(rng, (0, 0, 0), ex, ez, w, h),
        rectangle(rng, (0, d, 0), ex, ez, w, h),
        rectangle(rng, (0, 0, 0), ey, ez, d, h),
        rectangle(rng, (w, 0, 0), ey, ez, d, h),
    ]
    for i, x in enumerate(np.arange(1.0, w - 2.0, 3.0)):
        for j, y in enumerate(np.arange(1.0, d - 2.0, 3.5)):
            size = (1.0 + 0.4 * ((i + j) % 3), 0.8 + 0.3 * (i % 2), 0.7 + 0.4 * (j % 2))
            parts += box(rng, (x, y, 0.0), size)
    pts = np.concatenate(parts)
    clutter = rng.uniform([0, 0, 0], [w, d, h], (int(0.02 * len(pts)), 3))
    pts = np.concatenate([pts, clutter]).astype(np.float32)
    return pts[rng.permutation(len(pts))]


def load_case(case):
    kind, arg = case.split(":", 1)
    if kind == "room":
        return room(int(arg)), dict(ROOM_PARAMS)
    pts = np.fromfile(DATA / f"{arg}.f32", "<f4").reshape(-1, 3)
    return pts, dict(REAL_PARAMS[arg])


def status_mb(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def start_peak_window():
    """Resident size now; the kernel's high-water mark restarts from here
    (Linux), so the peak read after a call belongs to that call alone."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    return status_mb("VmRSS")


def run_brindel(coords, params):
    import brindel

    devnull = os.open(os.devnull, os.O_WRONLY)
    saved = os.dup(1)
    os.dup2(devnull, 1)  # the module's stage lines
    try:
        labels, info = brindel.segment_planes(coords, params=params)
    finally:
        os.dup2(saved, 1)
        os.close(devnull)
    return {"planes": info["num_planes"], "assigned": int(np.sum(labels >= 0))}


def run_open3d(coords, params):
    """The usual loop: best plane, drop its inliers, repeat while a plane has
    at least min_points inliers (no normals, no connected-component cut)."""
    import open3d as o3d

    pcd = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(coords.astype(np.float64)))
    planes = assigned = 0
    while len(pcd.points) >= params["min_points"]:
        _, inliers = pcd.segment_plane(
            distance_threshold=params["epsilon"],
            ransac_n=3,
            num_iterations=params.get("max_iterations_per_plane", 5000),
        )
        if len(inliers) < params["min_points"]:
            break
        planes += 1
        assigned += len(inliers)
        pcd = pcd.select_by_index(inliers, invert=True)
    return {"planes": planes, "assigned": assigned}


def child(case, tool, repeat):
    coords, params = load_case(case)
    run = run_brindel if tool == "brindel" else run_open3d
    __import__("brindel" if tool == "brindel" else "open3d")
    times, extra_mb, summary = [], [], {}
    for _ in range(repeat):
        base_mb = start_peak_window()
        t0 = time.perf_counter()
        summary = run(coords, params)
        times.append(time.perf_counter() - t0)
        extra_mb.append(status_mb("VmHWM") - base_mb)
    print(
        json.dumps(
            {"n": len(coords), "best_s": min(times), **summary, "call_peak_mb": max(extra_mb)}
        )
    )


def run_case(case, tool, repeat, threads=None):
    env = dict(os.environ)
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    proc = subprocess.run(
        [sys.executable, __file__, "--child", case, tool, str(repeat)],
        check=False,
        capture_output=True,
        text=True,
        env=env,
    )
    if proc.returncode != 0:
        return None, proc.stderr.strip().splitlines()[-1:]
    return json.loads(proc.stdout.strip().splitlines()[-1]), None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="*", default=[100_000, 1_000_000])
    parser.add_argument("--real", nargs="*", default=["indoor_office1_kinect"])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--child", nargs=3, metavar=("CASE", "TOOL", "REPEAT"))
    args = parser.parse_args()
    if args.child:
        case, tool, repeat = args.child
        child(case, tool, int(repeat))
        return

    try:
        import open3d  # noqa: F401

        peers = [("open3d 1 thread", "open3d", 1), ("open3d all threads", "open3d", None)]
    except ImportError:
        peers = []
        print("open3d not installed: brindel only")
    cases = [f"room:{n}" for n in args.sizes] + [
        f"real:{name}" for name in args.real if (DATA / f"{name}.f32").exists()
    ]
    print(
        f"{'case':34s} {'tool':20s} {'points':>9s} {'best s':>8s} {'Mpts/s':>7s} "
        f"{'planes':>6s} {'assigned':>9s} {'call peak MB':>12s}"
    )
    for case in cases:
        results = {}
        for label, tool, threads in [("brindel", "brindel", None)] + peers:
            r, err = run_case(case, tool, args.repeat, threads)
            if r is None:
                print(f"{case:34s} {label:20s} failed: {err}")
                continue
            results[label] = r
            print(
                f"{case:34s} {label:20s} {r['n']:9d} {r['best_s']:8.3f} "
                f"{r['n'] / r['best_s'] / 1e6:7.2f} {r['planes']:6d} {r['assigned']:9d} "
                f"{r['call_peak_mb']:12.0f}",
                flush=True,
            )
        for label in results:
            if label != "brindel" and "brindel" in results:
                ratio = results[label]["best_s"] / results["brindel"]["best_s"]
                print(f"{'':34s} {label} / brindel time ratio: {ratio:.2f}")


if __name__ == "__main__":
    main()
