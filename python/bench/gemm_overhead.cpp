// CPU time of planning and lowering the k318 default GEMM in C++, the figure the Python call path
// is compared with (overhead.py).
//
//   vek_python_gemm_time RUNS
//
// prints the smallest process CPU time of one plan + lower over RUNS runs, in seconds.
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <limits>

#include "vek/compiler.hpp"

namespace {

double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  const auto topology = vek::exchange::Topology::k318();
  double best = std::numeric_limits<double>::infinity();
  for (int run = 0; run < runs; ++run) {
    const double start = cpu_seconds();
    {
      auto plan = vek::compiler::plan_blocked_gemm(vek::compiler::BlockedGemmConfig::k318_default());
      if (!plan) {
        std::cerr << plan.error() << '\n';
        return 1;
      }
      auto lowered = lower(plan->schedule, topology);
      if (!lowered) {
        std::cerr << lowered.error() << '\n';
        return 1;
      }
    }
    best = std::min(best, cpu_seconds() - start);
  }
  std::cout << best << '\n';
  return 0;
}
