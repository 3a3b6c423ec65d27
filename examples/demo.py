"""Demo job: segment a point cloud into planar regions with quorlane.

Run through ./dev demo. By default it segments the laser scan of a room from the
shared data folder (../shared/data/real next to the repository, or --data DIR);
--scan picks another scan of that folder, --cloud FILE any cloud of your own (.npy
of shape (N, 3), or whitespace-separated "x y z" text). Without data it generates a
small room. It prints the stage lines, the statistics and the largest regions, and
writes a picture of the labelled cloud (--png).

Units: `epsilon` (default 0.03) is at once the bound on the squared neighbour
distance (neighbours closer than sqrt(0.03) = 0.17) and the linear scale of the
plane-distance bound and of the voxels that split regions into connected parts.
Both fit when neighbouring points lie about 0.025 apart, so the demo rescales each
cloud to that spacing before segmenting it (labels do not depend on the scale).
"""

import argparse
import json
import pathlib
import struct
import tempfile
import time
import zlib

import numpy as np

import quorlane

ROOT = pathlib.Path(__file__).resolve().parent.parent
DEFAULT_DATA = ROOT.parent / "shared" / "data" / "real"
TARGET_SPACING = 0.025


def load_cloud(path):
    path = pathlib.Path(path)
    if path.suffix == ".npy":
        pts = np.load(path)
    else:
        pts = np.loadtxt(path, ndmin=2)[:, :3]
    return np.ascontiguousarray(pts, dtype=np.float32)


def median_spacing(pts, sample=300, seed=0):
    """Median distance to the nearest other point, from a random sample."""
    rng = np.random.default_rng(seed)
    picks = rng.choice(len(pts), size=min(sample, len(pts)), replace=False)
    nearest = []
    for i in picks:
        d2 = ((pts - pts[i]) ** 2).sum(axis=1)
        d2[i] = np.inf
        nearest.append(np.sqrt(d2.min()))
    return float(np.median(nearest))


def generated_room(rng, spacing=TARGET_SPACING, noise=0.002):
    """Floor, three walls, a table top and a box, as a jittered grid per plane."""

    def patch(origin, u, v, su, sv):
        a, b = np.meshgrid(np.arange(0, su, spacing), np.arange(0, sv, spacing), indexing="ij")
        a = a.ravel() + rng.uniform(-0.2, 0.2, a.size) * spacing
        b = b.ravel() + rng.uniform(-0.2, 0.2, b.size) * spacing
        u, v = np.asarray(u, float), np.asarray(v, float)
        pts = np.asarray(origin, float) + a[:, None] * u + b[:, None] * v
        return pts + rng.normal(0.0, noise, (len(pts), 1)) * np.cross(u, v)

    parts = [
        patch((0, 0, 0), (1, 0, 0), (0, 1, 0), 4.0, 3.0),
        patch((0, 0, 0.05), (1, 0, 0), (0, 0, 1), 4.0, 2.5),
        patch((0, 3.0, 0.05), (1, 0, 0), (0, 0, 1), 4.0, 2.5),
        patch((0, 0.05, 0.05), (0, 1, 0), (0, 0, 1), 2.9, 2.5),
        patch((2.0, 1.0, 0.75), (1, 0, 0), (0, 1, 0), 1.2, 0.8),
        patch((0.6, 1.8, 0.5), (1, 0, 0), (0, 1, 0), 0.5, 0.5),
        patch((0.6, 1.75, 0.05), (1, 0, 0), (0, 0, 1), 0.5, 0.4),
    ]
    return np.vstack(parts).astype(np.float32)


def pick_cloud(args):
    """(name, points, median spacing) of the cloud to segment."""
    if args.cloud:
        pts = load_cloud(args.cloud)
        return args.cloud, pts, median_spacing(pts)
    scan = args.data / f"{args.scan}.f32"
    if scan.is_file():
        pts = np.fromfile(scan, "<f4").reshape(-1, 3)
        meta = json.loads((args.data / f"{args.scan}.json").read_text())
        return args.scan, pts, float(meta["nn_spacing"]["median"])
    print(f"no scan {scan}: segmenting a generated room instead")
    pts = generated_room(np.random.default_rng(0))
    return "generated room", pts, TARGET_SPACING


def plane_of(pts):
    centroid = pts.mean(axis=0)
    _, vectors = np.linalg.eigh(np.cov((pts - centroid).T))
    return centroid, vectors[:, 0]


def label_colours(labels, keep):
    """A fixed pseudo-random colour per label; labels outside `keep` are grey."""
    rng = np.random.default_rng(1)
    palette = rng.integers(60, 256, (max(labels.max() + 1, 1), 3), dtype=np.uint8)
    colours = np.full((len(labels), 3), 170, np.uint8)
    shown = np.isin(labels, keep)
    colours[shown] = palette[labels[shown]]
    return colours


def render_view(pts, colours, depth_axis, lo, hi, width):
    """Orthographic view along one axis (points nearer the viewer at the axis's
    high end drawn last), cropped to [lo, hi], two-pixel dots."""
    u, v = [a for a in range(3) if a != depth_axis]
    scale = (width - 2) / max(hi[u] - lo[u], 1e-9)
    height = int((hi[v] - lo[v]) * scale) + 2
    inside = np.all((pts >= lo) & (pts <= hi), axis=1)
    p, c = pts[inside], colours[inside]
    order = np.argsort(p[:, depth_axis])
    x = ((p[order, u] - lo[u]) * scale).astype(int)
    y = (height - 2 - (p[order, v] - lo[v]) * scale).astype(int)
    image = np.full((height, width, 3), 255, np.uint8)
    for dx in (0, 1):
        for dy in (0, 1):
            image[y + dy, x + dx] = c[order]
    return image


def write_png(path, pts, colours, width=420):
    """Three views (from above, from the front, from the side) of the central 99%
    of the cloud, side by side, as an RGB PNG."""
    lo, hi = np.quantile(pts, 0.005, axis=0), np.quantile(pts, 0.995, axis=0)
    views = [render_view(pts, colours, axis, lo, hi, width) for axis in (2, 1, 0)]
    height = max(v.shape[0] for v in views)
    image = np.full((height, len(views) * (width + 10), 3), 255, np.uint8)
    for i, view in enumerate(views):
        image[: view.shape[0], i * (width + 10) : i * (width + 10) + width] = view
    rows = b"".join(b"\x00" + row.tobytes() for row in image)

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data))

    header = struct.pack(">IIBBBBB", image.shape[1], image.shape[0], 8, 2, 0, 0, 0)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
    png += chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b"")
    pathlib.Path(path).write_bytes(png)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--data", type=pathlib.Path, default=DEFAULT_DATA)
    parser.add_argument("--scan", default="indoor_room_scan1", help="scan name in --data")
    parser.add_argument("--cloud", help=".npy or x y z text file to segment instead")
    parser.add_argument(
        "--png",
        default=str(pathlib.Path(tempfile.gettempdir()) / "quorlane_demo.png"),
        help="picture to write",
    )
    parser.add_argument("--top", type=int, default=12, help="regions to list")
    args = parser.parse_args()

    name, pts, spacing = pick_cloud(args)
    scale = TARGET_SPACING / spacing if spacing > 0 else 1.0
    print(f"{name}: {len(pts):,} points, median spacing {spacing:.4g}, scaled by {scale:.4g}")
    scaled = pts * np.float32(scale)

    progress = quorlane.Progress()
    start = time.perf_counter()
    labels, info = quorlane.segment_planar_regions(scaled, progress=progress)
    seconds = time.perf_counter() - start
    print("info:", info)
    print(
        f"{len(pts) / seconds:,.0f} points per second; progress {progress.done()}/{progress.total()}"
    )

    ids, sizes = np.unique(labels, return_counts=True)
    order = np.argsort(-sizes)
    big = ids[order][sizes[order] >= max(100, len(pts) // 1000)]
    print(
        f"{len(ids)} labels; {len(big)} regions of at least {max(100, len(pts) // 1000)} points "
        f"hold {sizes[np.isin(ids, big)].sum() / len(pts):.1%} of the points"
    )
    print(" label   points  share   normal (x, y, z)          centroid (input units)")
    for label in ids[order][: args.top]:
        members = pts[labels == label]
        centroid, normal = plane_of(members.astype(np.float64))
        normal = normal if normal[np.argmax(np.abs(normal))] > 0 else -normal
        print(
            f"{label:6d} {len(members):8d} {len(members) / len(pts):6.1%}   "
            f"{np.array2string(normal, precision=3):24s}  {np.array2string(centroid, precision=3)}"
        )

    write_png(args.png, pts, label_colours(labels, big))
    print("picture:", args.png)


if __name__ == "__main__":
    np.set_printoptions(suppress=True)
    main()
