#!/usr/bin/env python3
"""Times bench/decode_time on archives: the backend alone against the
multi-core decoder at 2 and 4 workers, for one or two builds, runs
interleaved (one round takes every archive and setting in turn).

    bench/time_shapes.py [--rounds 3] [--before OLD_DECODE_TIME]
                         [--decode-time build/linux/bench/decode_time] ARCHIVE...

Prints, per archive and setting, wall time and processor time (user + sys)
as min / median / max, and the median's ratio to the backend alone's, and
the load average before and after.
"""
import argparse
import os
import statistics
import subprocess


def run(binary, archive, workers):
    argv = ["/usr/bin/time", "-f", "%e %U %S %M", binary, archive, str(workers)]
    done = subprocess.run(argv, capture_output=True, text=True, check=True)
    wall, user, system, _ = done.stderr.strip().splitlines()[-1].split()
    return float(wall), float(user) + float(system)


def spread(values):
    return f"{min(values):.2f} / {statistics.median(values):.2f} / {max(values):.2f}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--before")
    parser.add_argument("--decode-time", default=os.path.join(
        os.path.dirname(__file__), "..", "build", "linux", "bench", "decode_time"))
    parser.add_argument("archives", nargs="+")
    args = parser.parse_args()
    settings = [("backend", args.decode_time, 0)]
    builds = [("after", args.decode_time)] + ([("before", args.before)] if args.before else [])
    for name, binary in builds:
        for workers in (2, 4):
            settings.append((f"{name} {workers}", binary, workers))
    print("load before:", open("/proc/loadavg").read().split()[:3])
    results = {}
    for _ in range(args.rounds):
        for archive in args.archives:
            for label, binary, workers in settings:
                results.setdefault((archive, label), []).append(run(binary, archive, workers))
    print("load after:", open("/proc/loadavg").read().split()[:3])
    print("| archive | setting | wall min / median / max | cpu min / median / max | ratio |")
    print("|---|---|---|---|---|")
    for archive in args.archives:
        base = statistics.median(w for w, _ in results[(archive, "backend")])
        for label, _, _ in settings:
            runs = results[(archive, label)]
            walls = [w for w, _ in runs]
            cpus = [c for _, c in runs]
            name = os.path.basename(archive).removesuffix(".zip")
            print(f"| {name} | {label} | {spread(walls)} s | {spread(cpus)} s | "
                  f"{statistics.median(walls) / base:.2f} |")


if __name__ == "__main__":
    main()
