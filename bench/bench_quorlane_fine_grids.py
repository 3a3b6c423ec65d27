"""Memory and time of quorlane.segment_planar_regions on chunk grids much finer
than the halo, where every point is copied into hundreds of chunks: the
reconciliation's region pairs, and the chunk-grid guard's refusal under an
address-space limit.

Every case runs in a fresh subprocess; peak MB is its resident high-water mark
(VmHWM, whole process). Usage: python bench/bench_quorlane_fine_grids.py
"""

import json
import subprocess
import sys
import textwrap

from harness import machine_line

PLANE = "rng = np.random.default_rng(1)\npts = np.c_[rng.random((5000, 2)), rng.random(5000) * {h}]"
CUBE = "pts = np.random.default_rng(4).random((20000, 3))"

CASES = [
    ("plane 5 k, 1-point chunks, merging", PLANE.format(h=0.0), {"target_points_per_chunk": 1}, {}),
    (
        "plane 5 k, 1-point chunks, all kept apart",
        PLANE.format(h=1e-3),
        {"target_points_per_chunk": 1},
        {"distance_factor": 0.0},
    ),
    (
        "plane 5 k, 1-point chunks, no merging",
        PLANE.format(h=0.0),
        {"target_points_per_chunk": 1},
        {"enabled": False},
    ),
    (
        "cube 20 k, 40^3 grid",
        CUBE,
        {"mode": "explicit", "chunk_x": 40, "chunk_y": 40, "chunk_z": 40},
        {},
    ),
    (
        "cube 20 k, 160^3 grid, 1500 MiB address space",
        CUBE,
        {"mode": "explicit", "chunk_x": 160, "chunk_y": 160, "chunk_z": 160},
        {},
    ),
]

CHILD = """
import json, os, resource, sys, time
import numpy as np
import quorlane
if {limit}:
    resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
{cloud}
pts = pts.astype(np.float32)
devnull = os.open(os.devnull, os.O_WRONLY)
saved = os.dup(1)
os.dup2(devnull, 1)  # the stage lines
start = time.perf_counter()
try:
    labels, info = quorlane.segment_planar_regions(pts, chunking={chunking!r}, merge={merge!r})
    outcome = "{{}} chunks, {{}} regions".format(info["num_chunks"], info["num_regions_post_merge"])
except (RuntimeError, MemoryError) as error:
    outcome = type(error).__name__ + ": " + str(error)[:60]
seconds = time.perf_counter() - start
os.dup2(saved, 1)
with open("/proc/self/status") as f:
    peak = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) / 1024
print(json.dumps(dict(seconds=seconds, peak_mb=peak, outcome=outcome)))
"""


def main():
    print("quorlane.segment_planar_regions on fine chunk grids;", machine_line())
    print(f"  {'case':48s} {'seconds':>8s} {'peak MB':>8s}  outcome")
    for label, cloud, chunking, merge in CASES:
        limit = 1500 << 20 if "address space" in label else 0
        code = CHILD.format(
            limit=limit, cloud=textwrap.dedent(cloud), chunking=chunking, merge=merge
        )
        out = subprocess.run(
            [sys.executable, "-c", code], check=True, capture_output=True, text=True
        ).stdout
        r = json.loads(out.strip().splitlines()[-1])
        print(f"  {label:48s} {r['seconds']:8.2f} {r['peak_mb']:8.0f}  {r['outcome']}")


if __name__ == "__main__":
    main()
