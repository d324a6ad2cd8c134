// Umbrella header of the compiler library.
#pragma once

#include "vek/compiler/allocation_index.hpp"
#include "vek/compiler/attention.hpp"
#include "vek/compiler/compile.hpp"
#include "vek/compiler/compose.hpp"
#include "vek/compiler/encoder.hpp"
#include "vek/compiler/error.hpp"
#include "vek/compiler/exchange_lowering.hpp"
#include "vek/compiler/graph.hpp"
#include "vek/compiler/ids.hpp"
#include "vek/compiler/memory.hpp"
#include "vek/compiler/occupancy.hpp"
#include "vek/compiler/schedule.hpp"
#include "vek/compiler/tile_programs.hpp"
