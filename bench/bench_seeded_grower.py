"""Timing of quorlane.SeededGrower: construction and 1000 grows from random seeds
on a 1 M point cloud of many small planar tiles (a grow costs about its region's
size, not the cloud's), then the same grows from several Python threads at once,
and a few grows of a large plane for contrast.

Usage: python bench/bench_seeded_grower.py [--points 1000000] [--grows 1000]
[--threads 8]
"""

import argparse
import os
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from bench_quorlane import NOISE, SPACING, peak_rss_mb

import quorlane


def tiles(n_points, tile=0.66, seed=0):
    """Square tiles of side `tile` at random orientations, one per cell of a
    3-D grid of 1.2-unit cells, about n_points points in all."""
    rng = np.random.default_rng(seed)
    a = np.arange(0, tile, SPACING)
    aa, bb = (x.ravel() for x in np.meshgrid(a, a, indexing="ij"))
    per_tile = aa.size
    count = max(1, n_points // per_tile)
    side = int(np.ceil(count ** (1 / 3)))
    parts = []
    for k in range(count):
        centre = 1.2 * np.array([k % side, (k // side) % side, k // (side * side)], float)
        normal = rng.normal(size=3)
        normal /= np.linalg.norm(normal)
        u = np.cross(normal, [1.0, 0.0, 0.0] if abs(normal[0]) < 0.9 else [0.0, 1.0, 0.0])
        u /= np.linalg.norm(u)
        v = np.cross(normal, u)
        ja = aa + rng.uniform(-0.2, 0.2, per_tile) * SPACING - tile / 2
        jb = bb + rng.uniform(-0.2, 0.2, per_tile) * SPACING - tile / 2
        noise = rng.normal(0.0, NOISE, per_tile)
        parts.append(centre + ja[:, None] * u + jb[:, None] * v + noise[:, None] * normal)
    return np.vstack(parts).astype(np.float32)


def big_plane(n_points, seed=1):
    rng = np.random.default_rng(seed)
    side = int(np.sqrt(n_points))
    a = np.arange(side) * SPACING
    aa, bb = (x.ravel() for x in np.meshgrid(a, a, indexing="ij"))
    z = rng.normal(0.0, NOISE, aa.size)
    return np.column_stack([aa, bb, z]).astype(np.float32)


def timed_grows(grower, seeds):
    sizes, times = [], []
    for s in seeds:
        start = time.perf_counter()
        indices, _ = grower.grow(int(s))
        times.append(time.perf_counter() - start)
        sizes.append(len(indices))
    return np.array(sizes), np.array(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--points", type=int, default=1_000_000)
    parser.add_argument("--grows", type=int, default=1000)
    parser.add_argument("--threads", type=int, default=os.cpu_count() or 1)
    args = parser.parse_args()

    pts = tiles(args.points)
    start = time.perf_counter()
    grower = quorlane.SeededGrower(pts)
    build = time.perf_counter() - start
    print(
        f"cloud: {len(pts):,} points in {len(pts) // 484:,} tiles; construction "
        f"(KD-tree and normals) {build:.2f} s"
    )

    seeds = np.random.default_rng(2).choice(len(pts), args.grows, replace=False)
    sizes, times = timed_grows(grower, seeds)
    total = times.sum()
    print(
        f"{args.grows} grows, one thread: {total:.3f} s, {args.grows / total:,.0f} grows/s, "
        f"median {np.median(times) * 1e3:.2f} ms, mean region {sizes.mean():.0f} points, "
        f"{(sizes > 0).mean():.0%} accepted, {sizes.sum() / total:,.0f} region points/s"
    )

    parts = [seeds[i :: args.threads] for i in range(args.threads)]
    start = time.perf_counter()
    with ThreadPoolExecutor(max_workers=args.threads) as pool:
        list(pool.map(lambda part: timed_grows(grower, part), parts))
    wall = time.perf_counter() - start
    print(
        f"{args.grows} grows, {args.threads} Python threads on one object: {wall:.3f} s, "
        f"{args.grows / wall:,.0f} grows/s"
    )

    plane = big_plane(args.points)
    grower = quorlane.SeededGrower(plane)
    sizes, times = timed_grows(grower, [len(plane) // 2 + 37, len(plane) // 3, 1234])
    print(
        f"one plane of {len(plane):,} points: grows of {sizes.mean():,.0f} points take "
        f"{times.mean():.2f} s each ({sizes.sum() / times.sum():,.0f} region points/s)"
    )
    print(f"peak resident memory {peak_rss_mb():.0f} MB")


if __name__ == "__main__":
    main()
