"""Timing shared by the benchmark scripts."""
import statistics
import time


def alternated(sides, repeat):
    """Runs the sides in turn, in the given order on even runs and the reverse order on odd ones. Per side:
    the median time and the last result."""
    times = [[] for _ in sides]
    last = [None] * len(sides)
    for run in range(repeat):
        for i in (range(len(sides)) if run % 2 == 0 else reversed(range(len(sides)))):
            started = time.perf_counter()
            last[i] = sides[i]()
            times[i].append(time.perf_counter() - started)
    return [(statistics.median(t), out) for t, out in zip(times, last)]
