// Umbrella header of the report library: tensor names, memory analysis, the memory view page, the
// timeline trace and the schedule's JSON document.
#pragma once

#include "vek/report/memory_analysis.hpp"
#include "vek/report/memory_view.hpp"
#include "vek/report/schedule_json.hpp"
#include "vek/report/tensor_table.hpp"
#include "vek/report/text_encoding.hpp"
#include "vek/report/trace.hpp"
