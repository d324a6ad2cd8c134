// The functional simulator of lowered programs: the public surface of vek::sim.
#pragma once

#include "vek/sim/error.hpp"
#include "vek/sim/graph_reference.hpp"
#include "vek/sim/host_reference.hpp"
#include "vek/sim/kernels.hpp"
#include "vek/sim/layouts.hpp"
#include "vek/sim/machine.hpp"
#include "vek/sim/model_reference.hpp"
#include "vek/sim/numeric.hpp"
#include "vek/sim/simulator.hpp"
