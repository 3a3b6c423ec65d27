"""Benchmark of the subsampling module: spatial_subsample_mask on room-like scenes,
side by side with Open3D's voxel_down_sample at the same cell size when Open3D is
installed (a different rule, averaging each cell's points, but what users reach for).
Every figure comes from its own subprocess.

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


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        harness.child_main(METHODS)
    else:
        main()
