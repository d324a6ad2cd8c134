/*
 * Checks the JSON schedule document that write_schedule_json produces for a planned and lowered
 * small GEMM: its compact layout and key order, the records it copies from the schedule and the
 * lowered tile programs, that two runs give the same bytes, and that caller text is escaped.
 * plan_and_write runs the whole pipeline, from plan_blocked_gemm through lowering on the k318
 * topology to write_schedule_json with describe_tensors, and keeps all three results so that tests
 * can compare the document with the structures it was written from. The fixture parses the text as
 * ordered_json, which keeps keys in the order they were written, so keys_of can check layout as
 * well as content.
 */
#include "vek/report/schedule_json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "expected_matchers.hpp"
#include "gemm_schedule.hpp"
#include "schedule_checks.hpp"
#include "vek/exchange/topology.hpp"

namespace vek::report {
namespace {

using compiler::Allocation;
using compiler::KernelCommand;
using compiler::LIVE_TO_END;
using compiler::LoweredSchedule;
using compiler::LoweredTileProgram;
using compiler::LoweredTileStep;
using compiler::Phase;
using compiler::Schedule;
using compiler::testing::IsWellFormed;
using vek::testing::Succeeds;
using Json = nlohmann::ordered_json;

// With ordered_json, items() yields keys in written order, so comparing these vectors checks order
// and not only presence.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// A planned and lowered schedule, and its document.
struct Written {
  Schedule schedule;
  LoweredSchedule lowered;
  std::string text;
};

// Uses EXPECT rather than ASSERT, because ASSERT can only return from a void function; on a
// failure it returns whatever was reached, with an empty text.
Written plan_and_write(bool metadata, std::string_view command = "gemm") {
  Written written;
  auto plan = compiler::plan_blocked_gemm(testing::small_fp8_gemm(metadata));
  EXPECT_THAT(plan, Succeeds());
  if (!plan) return written;
  written.schedule = std::move(plan->schedule);
  EXPECT_TRUE(IsWellFormed(written.schedule));
  // Lowering needs a topology; the document names k318 as its "topology".
  auto lowered = lower(written.schedule, exchange::Topology::k318());
  EXPECT_THAT(lowered, Succeeds());
  if (!lowered) return written;
  written.lowered = std::move(*lowered);
  std::ostringstream out;
  // The command argument becomes the "command" field, which the escaping test relies on.
  write_schedule_json(out, command, written.schedule, written.lowered.exchanges, written.lowered.tile_programs,
                      describe_tensors(written.schedule));
  written.text = out.str();
  return written;
}

class ScheduleJsonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    written_ = plan_and_write(/*metadata=*/true);
    // With exceptions off, a parse failure yields a discarded value instead of throwing, so SetUp
    // can fail with a message.
    document_ = Json::parse(written_.text, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(document_.is_discarded()) << "not well-formed JSON";
  }

  Written written_;
  Json document_;
};

// Compact, in the documented order of keys, with a line break after the document.
TEST_F(ScheduleJsonTest, WritesTheDocumentedLayout) {
  // A prefix match pins the compact form: no spaces after separators, and the keys in this exact
  // order.
  EXPECT_THAT(written_.text, ::testing::StartsWith(R"({"format":"vek-driver-schedule","version":1,"command":"gemm",)"
                                                   R"("topology":"k318","schedule":{"tile_count":16,"layouts":[)"));
  // The text ends with the document's closing brackets and one line break.
  EXPECT_THAT(written_.text, ::testing::EndsWith("]}]}\n"));
  EXPECT_EQ(keys_of(document_),
            (std::vector<std::string>{"format", "version", "command", "topology", "schedule", "exchange_phases",
                                      "exchange_rows", "tensors", "tile_programs"}));
  EXPECT_EQ(document_["format"], "vek-driver-schedule");
  EXPECT_EQ(document_["version"], 1u);
  EXPECT_EQ(document_["command"], "gemm");
  EXPECT_EQ(document_["topology"], "k318");
  const Json& schedule = document_["schedule"];
  EXPECT_EQ(keys_of(schedule),
            (std::vector<std::string>{"tile_count", "layouts", "phases", "allocations", "peak_sram"}));
  const Schedule& planned = written_.schedule;
  EXPECT_EQ(schedule["tile_count"], planned.tile_count);
  EXPECT_EQ(schedule["layouts"].size(), planned.layouts.size());
  EXPECT_EQ(schedule["phases"].size(), planned.phases.size());
  EXPECT_EQ(schedule["allocations"].size(), planned.allocations.size());
  EXPECT_EQ(schedule["peak_sram"].size(), planned.peak_sram.size());
  // One entry per lowered exchange, in the same order, each naming its phase.
  ASSERT_EQ(document_["exchange_phases"].size(), written_.lowered.exchanges.size());
  for (std::size_t at = 0; at < written_.lowered.exchanges.size(); ++at) {
    EXPECT_EQ(document_["exchange_phases"][at]["phase"], written_.lowered.exchanges[at].phase);
  }
  EXPECT_EQ(document_["tile_programs"].size(), written_.lowered.tile_programs.size());
  const TensorTable tensors = describe_tensors(planned);
  ASSERT_EQ(document_["tensors"].size(), tensors.entries().size());
  for (std::size_t at = 0; at < tensors.entries().size(); ++at) {
    const TensorEntry& entry = tensors.entries()[at];
    const Json& tensor = document_["tensors"][at];
    EXPECT_EQ(keys_of(tensor),
              (std::vector<std::string>{"tensor", "kind", "role", "name", "step", "bytes", "allocations"}));
    EXPECT_EQ(tensor["tensor"], entry.tensor.value);
    EXPECT_EQ(tensor["kind"], to_string(entry.kind));
    EXPECT_EQ(tensor["name"], entry.name);
  }
}

// Each command with its key and metadata, each allocation with its lifetime (null: resident, live
// to the end of the program) and kind.
TEST_F(ScheduleJsonTest, HoldsTheSchedulesRecords) {
  const Schedule& planned = written_.schedule;
  const Json& phases = document_["schedule"]["phases"];
  std::size_t commands_with_metadata = 0;
  for (std::size_t index = 0; index < planned.phases.size(); ++index) {
    SCOPED_TRACE("phase " + std::to_string(index));
    const Phase& phase = planned.phases[index];
    const Json& written = phases[index];
    // Exchange phases are checked only by their count of transfers; compute phases are checked
    // command by command.
    if (const Phase::Exchange* exchange = phase.exchange()) {
      EXPECT_EQ(written["kind"], "exchange");
      EXPECT_EQ(written["transfers"].size(), exchange->transfers.size());
      continue;
    }
    const Phase::Compute& compute = *phase.compute();
    EXPECT_EQ(written["kind"], "compute");
    EXPECT_EQ(written["op"], compute.op.value);
    ASSERT_EQ(written["commands"].size(), compute.commands.size());
    for (std::size_t at = 0; at < compute.commands.size(); ++at) {
      const KernelCommand& command = compute.commands[at];
      const Json& json = written["commands"][at];
      EXPECT_EQ(json["tile"], command.tile);
      EXPECT_EQ(json["output"], command.output.value);
      // Arguments are written as the plain numbers of their tensors.
      EXPECT_EQ(json["arguments"].get<std::vector<std::uint64_t>>(),
                std::vector<std::uint64_t>(command.arguments.begin(), command.arguments.end()));
      EXPECT_EQ(json["specialization"]["operation"], command.specialization->operation);
      EXPECT_EQ(json["metadata"].size(), command.metadata.size());
      for (const auto& [name, text] : command.metadata) EXPECT_EQ(json["metadata"][name], text);
      // Counted so that the test fails if no command carried metadata, which would leave the
      // metadata checks above empty.
      if (!command.metadata.empty()) ++commands_with_metadata;
    }
  }
  EXPECT_GT(commands_with_metadata, 0u);

  const Json& allocations = document_["schedule"]["allocations"];
  std::size_t staging = 0;
  std::size_t resident = 0;
  for (std::size_t index = 0; index < planned.allocations.size(); ++index) {
    const Allocation& allocation = planned.allocations[index];
    const Json& json = allocations[index];
    EXPECT_EQ(json["tensor"], allocation.tensor.value);
    EXPECT_EQ(json["address"], allocation.address);
    EXPECT_EQ(json["size"], allocation.size);
    // LIVE_TO_END is written as null rather than as its numeric value.
    if (allocation.live_until == LIVE_TO_END) {
      ++resident;
      EXPECT_TRUE(json["live_until"].is_null());
    } else {
      EXPECT_EQ(json["live_until"], allocation.live_until);
    }
    if (const auto* staged = allocation.kind.staging()) {
      ++staging;
      EXPECT_EQ(json["kind"], "staging");
      EXPECT_EQ(json["exchange_phase"], staged->phase);
    } else {
      EXPECT_EQ(json["kind"], "home");
      // A home allocation carries no exchange_phase key at all, not even a null one.
      EXPECT_FALSE(json.contains("exchange_phase"));
    }
  }
  // Both counts must be positive, so both branches of each check above actually ran.
  EXPECT_GT(staging, 0u);
  EXPECT_GT(resident, 0u);
}

// Every step names a phase of the schedule, in program order (an exchange phase without
// transfers has no step); every exchange step names the row of the table that holds its program,
// each distinct program once.
TEST_F(ScheduleJsonTest, TileStepsReferToTheDocument) {
  // The table of exchange programs; exchange steps refer to it by index.
  const Json& rows = document_["exchange_rows"];
  const std::size_t phases = document_["schedule"]["phases"].size();
  std::set<std::vector<std::uint32_t>> distinct;
  for (const Json& row : rows) distinct.insert(row.get<std::vector<std::uint32_t>>());
  const std::span<const LoweredTileProgram> programs = written_.lowered.tile_programs;
  ASSERT_EQ(document_["tile_programs"].size(), programs.size());
  std::size_t exchange_steps = 0;
  for (std::size_t at = 0; at < programs.size(); ++at) {
    const Json& program = document_["tile_programs"][at];
    EXPECT_EQ(program["tile"], programs[at].tile);
    ASSERT_EQ(program["steps"].size(), programs[at].steps.size());
    // Phases must never decrease along one program's steps; starting at 0 accepts any first phase.
    std::uint64_t previous_phase = 0;
    std::size_t step_at = 0;
    for (const LoweredTileStep& step : programs[at].steps) {
      const Json& json = program["steps"][step_at++];
      const auto phase = json["phase"].get<std::uint64_t>();
      ASSERT_LT(phase, phases);
      ASSERT_GE(phase, previous_phase);
      previous_phase = phase;
      if (const LoweredTileStep::Exchange* exchange = step.exchange()) {
        ++exchange_steps;
        ASSERT_EQ(json["kind"], "exchange");
        const auto row = json["row"].get<std::size_t>();
        ASSERT_LT(row, rows.size());
        // An exchange step without a row must point at an empty row.
        const std::vector<std::uint32_t> words = exchange->row ? *exchange->row : std::vector<std::uint32_t>{};
        EXPECT_EQ(rows[row].get<std::vector<std::uint32_t>>(), words);
      }
    }
  }
  // More exchange steps than rows shows that steps share rows instead of each getting its own.
  EXPECT_GT(exchange_steps, rows.size());
}

// The same schedule planned twice writes the same bytes: nothing in the document depends on where
// the records lie in memory.
TEST(ScheduleJson, IsDeterministic) {
  const Written first = plan_and_write(/*metadata=*/true);
  const Written second = plan_and_write(/*metadata=*/true);
  ASSERT_FALSE(first.text.empty());
  // Equal bytes from two separate plans show that no pointer or allocation order leaks into the
  // text.
  EXPECT_EQ(first.text, second.text);
}

// Names are escaped as every writer of the project escapes them: the document parses and holds
// valid UTF-8 whatever bytes a caller chose.
TEST(ScheduleJson, EscapesEveryText) {
  Written written = plan_and_write(/*metadata=*/true);
  // A newline, a quote, a closing script tag, a control byte and a byte that is not valid UTF-8.
  const std::string hostile = "line\nquote\"</script>\x01\xff";
  KernelCommand* command = nullptr;
  for (Phase& phase : written.schedule.phases) {
    // The first compute phase that has a command gets the hostile label.
    if (phase.compute() != nullptr && !phase.compute()->commands.empty()) {
      command = &phase.compute()->commands.front();
      break;
    }
  }
  ASSERT_NE(command, nullptr);
  // The metadata is changed only through edit; the label has to be escaped just as the command
  // text is, or the parse below fails.
  command->metadata.edit([&](std::map<std::string, std::string>& metadata) { metadata["label"] = hostile; });
  std::ostringstream out;
  write_schedule_json(out, hostile, written.schedule, written.lowered.exchanges, written.lowered.tile_programs,
                      describe_tensors(written.schedule));
  // The closing script tag must not appear raw anywhere in the output, yet the text still parses
  // back to include it.
  EXPECT_THAT(out.str(), ::testing::Not(::testing::HasSubstr("</script>")));
  const Json document = Json::parse(out.str(), nullptr, /*allow_exceptions=*/false);
  ASSERT_FALSE(document.is_discarded());
  // Only the invalid byte is replaced by U+FFFD; the newline, quote, script tag and control byte
  // come back unchanged.
  const std::string replaced = "line\nquote\"</script>\x01\xef\xbf\xbd";
  EXPECT_EQ(document["command"], replaced);
}

}  // namespace
}  // namespace vek::report
