"""Benchmark of the features module: compute_voxel_hash + compute_pcd_features on
room-like scenes with about 30 neighbours per point, side by side with Open3D's
radius-search normal estimation and SciPy's cKDTree.query_ball_point plus a batched
NumPy eigh, when those are installed. Every figure comes from its own subprocess.

    python bench/bench_features.py [--sizes 1e6,5e6] [--neighbours 30]
"""

import argparse
import itertools
import json
import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness

REAL_SCAN = "/work/shared/data/real/indoor_office1_kinect"


def run_planekit(pts, radius):
    import features

    started = time.perf_counter()
    h = features.compute_voxel_hash(pts, np.float32(1.0) / np.float32(radius))
    hashed = time.perf_counter()
    features.compute_pcd_features(radius, radius, pts, h)
    done = time.perf_counter()
    sample = np.random.default_rng(1).choice(len(pts), min(2000, len(pts)), replace=False)
    mean_nb = np.mean(
        [len(features.get_neighbor_inds_radius(radius, pts[i], radius, h, pts)) for i in sample]
    )
    return {
        "hash_s": round(hashed - started, 3),
        "loop_s": round(done - hashed, 3),
        "cells": len(h),
        "mean_neighbours": round(float(mean_nb), 1),
    }


def run_open3d(pts, radius):
    import open3d as o3d

    started = time.perf_counter()
    cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(pts.astype(np.float64)))
    converted = time.perf_counter()
    cloud.estimate_normals(o3d.geometry.KDTreeSearchParamRadius(radius))
    return {"convert_s": round(converted - started, 3)}


def run_scipy(pts, radius, chunk=200_000):
    from scipy.spatial import cKDTree

    tree = cKDTree(pts)
    n = len(pts)
    eigenvalues = np.empty((n, 3), np.float32)
    normals = np.empty((n, 3), np.float32)
    for start in range(0, n, chunk):
        stop = min(n, start + chunk)
        lists = tree.query_ball_point(pts[start:stop], radius, workers=-1)
        lengths = np.fromiter(map(len, lists), np.int64, len(lists))
        rows = np.fromiter(itertools.chain.from_iterable(lists), np.int64, int(lengths.sum()))
        centres = np.repeat(np.arange(start, stop), lengths)
        d = pts[rows] - pts[centres]
        offsets = np.concatenate([[0], np.cumsum(lengths)[:-1]])
        scatter = np.add.reduceat(d[:, :, None] * d[:, None, :], offsets, axis=0)
        w, v = np.linalg.eigh(scatter)
        eigenvalues[start:stop] = w
        normals[start:stop] = v[:, :, 0]
    return {}


METHODS = {"planekit": run_planekit, "open3d": run_open3d, "scipy": run_scipy}


def bench_scene(label, pts, radius, tmp):
    scene = os.path.join(tmp, "scene.npy")
    np.save(scene, pts)
    n = len(pts)
    print(f"\n{label}: {n:,} points, radius = voxel size = {radius:.4g}")
    ours = harness.measure(__file__, "planekit", scene, radius)
    harness.print_row(
        "planekit hash + features",
        n,
        ours,
        extra_keys=("hash_s", "loop_s", "cells", "mean_neighbours"),
    )
    reference = ours.get("seconds")
    for method, text in (
        ("open3d", "Open3D estimate_normals (radius)"),
        ("scipy", "SciPy cKDTree ball + NumPy eigh"),
    ):
        result = harness.measure(__file__, method, scene, radius)
        harness.print_row(text, n, result, reference, extra_keys=("convert_s",))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="1e6,5e6")
    parser.add_argument("--neighbours", type=float, default=30.0)
    args = parser.parse_args()
    print(
        f"features benchmark on {harness.machine_line()}, "
        f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'default')}"
    )
    with tempfile.TemporaryDirectory() as tmp:
        for size in (int(float(s)) for s in args.sizes.split(",")):
            for order in ("scan", "shuffled"):
                pts, area = harness.surface_scene(size, order=order)
                radius = harness.radius_for_neighbours(size, area, args.neighbours)
                bench_scene(f"room scene, {order} order", pts, radius, tmp)
        if os.path.exists(REAL_SCAN + ".f32"):
            pts = np.fromfile(REAL_SCAN + ".f32", "<f4").reshape(-1, 3)
            with open(REAL_SCAN + ".json") as f:
                info = json.load(f)
            spacing = info["nn_spacing"]["median"]
            radius = float(spacing) * np.sqrt(args.neighbours / np.pi)
            bench_scene(os.path.basename(REAL_SCAN), pts, radius, tmp)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        harness.child_main(METHODS)
    else:
        main()
