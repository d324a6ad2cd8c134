// Umbrella header of the exchange encoding library.
#pragma once

#include "vek/exchange/encoding.hpp"
#include "vek/exchange/error.hpp"
#include "vek/exchange/program.hpp"
#include "vek/exchange/topology.hpp"
