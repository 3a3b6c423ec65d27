"""Benchmark of the subsampling module: spatial_subsample_mask on room-like scenes,
side by side with Open3D's voxel_down_sample at the same cell size when Open3D is
installed (a different rule, averaging each cell's points, but what users reach for),
and on the scan-order scene with a few far junk rows added, which should cost about
what the scene alone does. Every figure comes from its own subprocess.

    python bench/bench_subsampling.py [--sizes 1e6,1e7] [--neighbours 10]
"""

import argparse
import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness


def run_planekit(pts, min_distance):
    import subsampling

    mask = subsampling.spatial_subsample_mask(pts, min_distance)
    return {"kept": int(mask.sum())}


def run_open3d(pts, voxel_size):
    import open3d as o3d

    started = time.perf_counter()
    cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(pts.astype(np.float64)))
    converted = time.perf_counter()
    down = cloud.voxel_down_sample(voxel_size)
    return {"kept": len(down.points), "convert_s": round(converted - started, 3)}


METHODS = {"planekit": run_planekit, "open3d": run_open3d}


def with_far_junk(pts, seed=1):
    """The points with 8 junk rows, as scanners leave them, at random places: four
    with one coordinate at 1e30, four at the float32 maximum."""
    rng = np.random.default_rng(seed)
    junk = pts[:8].copy()
    junk[np.arange(4), np.arange(4) % 3] = 1e30
    junk[4:] = np.finfo(np.float32).max
    return np.insert(pts, rng.integers(0, len(pts), len(junk)), junk, axis=0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="1e6,1e7")
    parser.add_argument(
        "--neighbours",
        type=float,
        default=10.0,
        help="points per disc of radius min_distance at the scene's density",
    )
    args = parser.parse_args()
    print(f"subsampling benchmark on {harness.machine_line()}")
    with tempfile.TemporaryDirectory() as tmp:
        scene = os.path.join(tmp, "scene.npy")
        for size in (int(float(s)) for s in args.sizes.split(",")):
            for order in ("scan", "shuffled"):
                pts, area = harness.surface_scene(size, order=order)
                distance = harness.radius_for_neighbours(size, area, args.neighbours)
                np.save(scene, pts)
                del pts
                print(
                    f"\nroom scene, {order} order: {size:,} points, "
                    f"min_distance = cell size = {distance:.4g}"
                )
                ours = harness.measure(__file__, "planekit", scene, distance)
                harness.print_row(
                    "planekit spatial_subsample_mask", size, ours, extra_keys=("kept",)
                )
                theirs = harness.measure(__file__, "open3d", scene, distance)
                harness.print_row(
                    "Open3D voxel_down_sample",
                    size,
                    theirs,
                    ours.get("seconds"),
                    extra_keys=("kept", "convert_s"),
                )
            pts, area = harness.surface_scene(size, order="scan")
            distance = harness.radius_for_neighbours(size, area, args.neighbours)
            np.save(scene, pts)
            plain = harness.measure(__file__, "planekit", scene, distance)
            np.save(scene, with_far_junk(pts))
            del pts
            junk = harness.measure(__file__, "planekit", scene, distance)
            print(f"\nroom scene, scan order: {size:,} points, with and without 8 far junk rows")
            harness.print_row("planekit, scene alone", size, plain, extra_keys=("kept",))
            harness.print_row(
                "planekit, scene + junk", size, junk, plain.get("seconds"), extra_keys=("kept",)
            )


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        harness.child_main(METHODS)
    else:
        main()
