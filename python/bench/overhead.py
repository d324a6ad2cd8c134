"""Overhead of the Python call path: plan and lower the k318 default GEMM from Python and from
C++, and print the smallest process CPU time of each over several runs.

    PYTHONPATH=build/default/python python3 python/bench/overhead.py build/default/python/vek_python_gemm_time
"""
import subprocess
import sys
import time

import vek


def python_seconds(runs):
    topology = vek.Topology.k318()
    config = vek.GemmConfig.default()
    best = float("inf")
    for _ in range(runs):
        start = time.process_time()
        plan = vek.plan_blocked_gemm(config)
        lowered = plan.schedule.lower(topology)
        del plan, lowered
        best = min(best, time.process_time() - start)
    return best


def main():
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    rounds = 5
    # Rounds alternate between the two, so that a slower period of a shared machine hits both.
    cpp = python = float("inf")
    for _ in range(rounds):
        cpp = min(cpp, float(subprocess.run([sys.argv[1], str(runs)], check=True, capture_output=True,
                                            text=True).stdout))
        python = min(python, python_seconds(runs))
    print(f"k318 default GEMM, plan + lower, min CPU time of {rounds} x {runs} runs:")
    print(f"  C++:     {cpp * 1e3:8.2f} ms")
    print(f"  Python:  {python * 1e3:8.2f} ms")
    print(f"  overhead: {100 * (python - cpp) / cpp:+.1f} %")


if __name__ == "__main__":
    main()
