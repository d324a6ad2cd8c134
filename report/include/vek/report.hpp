// Umbrella header of the report library: tensor names, memory analysis, the memory view page and
// the timeline trace.
#pragma once

#include "vek/report/memory_analysis.hpp"
#include "vek/report/memory_view.hpp"
#include "vek/report/tensor_table.hpp"
#include "vek/report/text_encoding.hpp"
#include "vek/report/trace.hpp"
