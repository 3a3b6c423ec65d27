"""Demo job: what the toolkit does on a real scan.

Run through ./dev demo. Looks for the real scans in ../shared/data/real (or
--data DIR); without them it generates a small room.
"""

import argparse
import pathlib

import numpy as np

import quorlane

ROOT = pathlib.Path(__file__).resolve().parent.parent
DEFAULT_DATA = ROOT.parent / "shared" / "data" / "real"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--data", type=pathlib.Path, default=DEFAULT_DATA)
    args = parser.parse_args()
    print(quorlane.__doc__)
    progress = quorlane.Progress()
    progress.reset(4)
    print("progress:", progress.done(), "/", progress.total(), progress.chunk_statuses())
    print("data folder:", args.data, "found" if args.data.is_dir() else "missing")


if __name__ == "__main__":
    np.set_printoptions(precision=4, suppress=True)
    main()
