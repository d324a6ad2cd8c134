/*
 * Tests Schedule's equality, the lifetime overlap rule and the debug text. One sample schedule
 * fills each kind of field once, and the equality test changes one field at a time in a copy to
 * show that each is compared.
 */
#include "vek/compiler/schedule.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace vek::compiler {
namespace {

Schedule sample_schedule() {
  Schedule schedule;
  schedule.tile_count = 2;
  schedule.layouts.push_back(Layout{TensorId{0}, {0, 1}, Sharding::Rows, 16});
  schedule.phases.push_back(Phase::Exchange{{Transfer{0, 1, TensorId{0}, 64}}});
  schedule.phases.push_back(Phase::Compute{OpId{1},
                                           {KernelCommand{1,
                                                          TensorId{1},
                                                          {TensorId{0}, TensorId{0}},
                                                          {6, 1, 0},
                                                          SpecializationKey{"gelu", {4, 4}, 6, "tail", 16},
                                                          KernelMetadata{{"label", "g"}}}}});
  schedule.allocations.push_back(Allocation{TensorId{0}, 0, 0x58000, 64, 0, LIVE_TO_END, AllocationKind::Home{}});
  schedule.allocations.push_back(Allocation{TensorId{0}, 1, 0x50000, 64, 0, 1, AllocationKind::ExchangeStaging{0}});
  schedule.peak_sram = {{0, 0x8040}, {1, 64}};
  return schedule;
}

TEST(Schedule, EveryFieldTakesPartInEquality) {
  const Schedule original = sample_schedule();
  EXPECT_EQ(original, sample_schedule());

  // Each edit touches one field, down to the shared metadata and specialization inside a command;
  // if operator== left a field out, that edit's copy would still compare equal.
  const std::function<void(Schedule&)> edits[] = {
      [](Schedule& s) { s.tile_count = 3; },
      [](Schedule& s) { s.layouts[0].sharding = Sharding::Columns; },
      [](Schedule& s) { s.phases[0].exchange()->transfers[0].bytes = 32; },
      [](Schedule& s) { s.phases[1].compute()->commands[0].metadata.edit([](auto& m) { m["label"] = "h"; }); },
      [](Schedule& s) { s.phases[1].compute()->commands[0].specialization.edit([](auto& k) { k.role = "body"; }); },
      [](Schedule& s) { s.phases[1].compute()->commands[0].arguments[2] = 1; },
      [](Schedule& s) { s.allocations[1].kind = AllocationKind::ExchangeStaging{1}; },
      [](Schedule& s) { s.allocations[0].live_until = 5; },
      [](Schedule& s) { s.peak_sram[1] = 65; },
  };
  for (std::size_t i = 0; i < std::size(edits); ++i) {
    SCOPED_TRACE(i);
    Schedule changed = original;
    edits[i](changed);
    EXPECT_NE(changed, original);
  }
}

TEST(Schedule, LifetimeOverlapRules) {
  // Lifetimes are half-open, so [0, 1) ends where [1, 2) starts and they do not overlap, while [0,
  // 2) and [1, 3) share phase 1.
  EXPECT_FALSE(lifetimes_overlap(0, 1, 1, 2));
  EXPECT_TRUE(lifetimes_overlap(0, 2, 1, 3));
  // A lifetime to the end covers every later phase, here phase 7.
  EXPECT_TRUE(lifetimes_overlap(0, LIVE_TO_END, 7, 8));
  EXPECT_FALSE(lifetimes_overlap(0, 0, 0, LIVE_TO_END));  // the lifetime of a tensor nobody reads
  EXPECT_FALSE(lifetimes_overlap(1, 1, 0, LIVE_TO_END));  // empty lifetimes hold no phase, wherever they sit
  EXPECT_FALSE(lifetimes_overlap(0, 4, 2, 2));
  // A start after its end, as in [3, 1), also counts as holding no phase.
  EXPECT_FALSE(lifetimes_overlap(3, 1, 0, 5));
}

TEST(Schedule, DebugFormNamesTheRecords) {
  std::ostringstream text;
  text << sample_schedule();
  // The checks look for fragments, pinning the staging kind, the hex address and the "end" marker
  // without fixing the rest of the text.
  EXPECT_NE(text.str().find("ExchangeStaging { phase: 0 }"), std::string::npos);
  EXPECT_NE(text.str().find("address: 0x58000"), std::string::npos);
  EXPECT_NE(text.str().find("live: [0, end)"), std::string::npos);
}

}  // namespace
}  // namespace vek::compiler
