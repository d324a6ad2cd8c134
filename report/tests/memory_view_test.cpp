/*
 * Checks the self-contained HTML memory view written for a small planned GEMM schedule by reading
 * back the JSON it embeds and comparing it with slow recomputations from the schedule itself. The
 * fixture plans the schedule once per test, and page() rewrites the whole page from schedule_ and
 * options_ on every call, so a test that edits options_ before calling page() sees its edits. The
 * heat grid is checked cell by cell against slow_live_bytes, the allocation rows against each
 * tile's byte ranges, and the escaping against hostile names. The last test opens the page in a
 * headless browser and reads the status attributes its script sets, skipping when no browser can
 * run.
 */
#include "vek/report/memory_view.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "browser.hpp"
#include "expected_matchers.hpp"
#include "gemm_schedule.hpp"
#include "page_data.hpp"
#include "schedule_checks.hpp"
#include "vek/compiler/gemm.hpp"

namespace vek::report {
namespace {

// The text between the first `open` and the next `close` after it; nothing when either is missing.
std::optional<std::string> between(const std::string& text, std::string_view open, std::string_view close) {
  const std::size_t start = text.find(open);
  if (start == std::string::npos) return std::nullopt;
  const std::size_t from = start + open.size();
  // The close is searched for only after the end of open, so a close that appears earlier in the
  // text, or inside open itself, does not end the match.
  const std::size_t end = text.find(close, from);
  if (end == std::string::npos) return std::nullopt;
  return text.substr(from, end - from);
}

using compiler::Allocation;
using compiler::LIVE_TO_END;
using compiler::Schedule;
using compiler::testing::IsWellFormed;
using testing::HeadlessBrowser;
using testing::page_data;
using testing::unpack;
using vek::testing::Succeeds;
using namespace std::string_literals;

// Live bytes counted the slow way: every allocation holding bytes in the phase (staging also in
// phase live_until), the ranges sorted and merged.
std::uint64_t slow_live_bytes(const Schedule& schedule, std::uint16_t tile, std::size_t phase) {
  // Half-open [begin, end) ranges kept in 64 bits, so address + size cannot wrap.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const Allocation& allocation : schedule.allocations) {
    // An allocation with live_from >= live_until holds nothing in any phase and is skipped.
    if (allocation.tile != tile || allocation.live_from >= allocation.live_until) continue;
    // A staging allocation also holds its bytes in phase live_until itself, except when it lives
    // to the end, where there is no such phase.
    const bool staged = allocation.kind.staging() != nullptr && allocation.live_until != LIVE_TO_END;
    const bool holds =
        allocation.live_from <= phase && (phase < allocation.live_until || (staged && phase == allocation.live_until));
    if (holds) ranges.emplace_back(allocation.address, std::uint64_t{allocation.address} + allocation.size);
  }
  // Sorting by begin lets one sweep count the union: reached is the furthest end seen so far, and
  // only the part of each range beyond it is added. E.g. [0x100, 0x140) and [0x120, 0x160) add
  // 0x40 and then 0x20, giving 96 bytes rather than 128.
  std::ranges::sort(ranges);
  std::uint64_t bytes = 0;
  std::uint64_t reached = 0;
  for (const auto& [begin, end] : ranges) {
    if (end > std::max(begin, reached)) bytes += end - std::max(begin, reached);
    reached = std::max(reached, end);
  }
  return bytes;
}

// The page's live bytes as one tiles × phases grid, expanded from the steps it embeds.
std::vector<std::uint32_t> dense_heat(const nlohmann::json& data) {
  const std::size_t tiles = data.at("tiles");
  const std::size_t phases = data.at("phases");
  // The heat is run-length coded per tile: tileStart holds tiles + 1 offsets into the step arrays,
  // and each step gives the phase from which its byte count holds.
  const std::vector<std::uint32_t> starts = unpack(data.at("heat").at("tileStart"));
  const std::vector<std::uint32_t> phase = unpack(data.at("heat").at("phase"));
  const std::vector<std::uint32_t> bytes = unpack(data.at("heat").at("bytes"));
  std::vector<std::uint32_t> heat(tiles * phases, 0);
  for (std::size_t tile = 0; tile < tiles; ++tile) {
    for (std::size_t step = starts[tile]; step < starts[tile + 1]; ++step) {
      // A step lasts until the next step of the same tile, and the tile's last step lasts to the
      // final phase. E.g. with 5 phases and steps at phases 0 and 2 holding 10 and 30 bytes, the
      // row becomes 10, 10, 30, 30, 30; phases before a tile's first step stay 0.
      const std::size_t until = step + 1 < starts[tile + 1] ? phase[step + 1] : phases;
      for (std::size_t p = phase[step]; p < until; ++p) heat[tile * phases + p] = bytes[step];
    }
  }
  return heat;
}

class MemoryViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto plan = compiler::plan_blocked_gemm(testing::small_fp8_gemm(true));
    ASSERT_THAT(plan, Succeeds());
    schedule_ = std::move(plan->schedule);
    ASSERT_TRUE(IsWellFormed(schedule_));
    // The title holds '<' and '&'; the JSON must carry it unchanged, as the heat test checks.
    options_.title = "GEMM <128> & views";
    // The tile the page opens on, expected back as initialTile and as data-tile="3" in the
    // browser.
    options_.tile = 3;
    // One step spanning every phase and every allocation, so every tensor falls under "GEMM",
    // which the browser test looks for in the drawn tables.
    options_.steps = {{"GEMM", schedule_.phases.size(), schedule_.allocations.size()}};
    // A named address window; the UTF-8 test renames it to a hostile name.
    options_.windows.push_back({"data window", {0xa0000, 0xe8000}});
  }

  std::string page() const {
    std::ostringstream out;
    write_memory_view(out, schedule_, options_);
    return out.str();
  }

  Schedule schedule_;
  MemoryViewOptions options_;
};

TEST_F(MemoryViewTest, EmbedsTheLiveBytesOfEveryTileAndPhase) {
  const nlohmann::json data = page_data(page());
  // page_data gives a discarded value when the page has no data element or its JSON does not
  // parse.
  ASSERT_FALSE(data.is_discarded());
  const std::size_t tiles = data.at("tiles");
  const std::size_t phases = data.at("phases");
  ASSERT_EQ(tiles, schedule_.tile_count);
  ASSERT_EQ(phases, schedule_.phases.size());
  const std::vector<std::uint32_t> heat = dense_heat(data);
  ASSERT_EQ(heat.size(), tiles * phases);
  std::uint64_t peak = 0;
  std::uint16_t peak_tile = 0;
  std::size_t peak_phase = 0;
  for (std::uint16_t tile = 0; tile < tiles; ++tile) {
    for (std::size_t phase = 0; phase < phases; ++phase) {
      const std::uint64_t bytes = slow_live_bytes(schedule_, tile, phase);
      ASSERT_EQ(heat[tile * phases + phase], bytes) << "tile " << tile << ", phase " << phase;
      // The strict > keeps the first tile and phase to reach the peak, scanning tiles in the outer
      // loop and phases in the inner one, so the page must break ties the same way.
      if (bytes > peak) std::tie(peak, peak_tile, peak_phase) = std::tuple(bytes, tile, phase);
    }
  }
  EXPECT_EQ(data.at("peak").at("bytes"), peak);
  EXPECT_EQ(data.at("peak").at("tile"), peak_tile);
  EXPECT_EQ(data.at("peak").at("phase"), peak_phase);
  EXPECT_EQ(data.at("initialTile"), 3);
  EXPECT_EQ(data.at("title"), "GEMM <128> & views");
}

TEST_F(MemoryViewTest, ListsEveryAllocationUnderItsTile) {
  const nlohmann::json data = page_data(page());
  const std::vector<std::uint32_t> starts = unpack(data.at("tileStart"));
  const nlohmann::json& fields = data.at("allocations");
  const std::vector<std::uint32_t> address = unpack(fields.at("address"));
  const std::vector<std::uint32_t> size = unpack(fields.at("size"));
  const std::vector<std::uint32_t> kind = unpack(fields.at("kind"));
  ASSERT_EQ(address.size(), schedule_.allocations.size());
  // tileStart holds tile_count + 1 offsets; the rows of tile t are [starts[t], starts[t + 1]).
  ASSERT_EQ(starts.size(), schedule_.tile_count + 1u);
  // Each tile's rows hold exactly its allocations' byte ranges.
  for (std::uint16_t tile = 0; tile < schedule_.tile_count; ++tile) {
    // Multisets, because rows are compared without regard to order and one tile may hold the same
    // address and size twice.
    std::multiset<std::pair<std::uint32_t, std::uint32_t>> expected;
    for (const Allocation& allocation : schedule_.allocations) {
      if (allocation.tile == tile) expected.emplace(allocation.address, allocation.size);
    }
    std::multiset<std::pair<std::uint32_t, std::uint32_t>> embedded;
    for (std::uint32_t row = starts[tile]; row < starts[tile + 1u]; ++row) embedded.emplace(address[row], size[row]);
    EXPECT_EQ(embedded, expected) << "tile " << tile;
  }
  // Kind 1 rows must match the non-home allocations one for one, and kind 2 marks views, which
  // this schedule is expected to contain.
  EXPECT_EQ(std::ranges::count(kind, 1u),
            std::ranges::count_if(schedule_.allocations, [](const Allocation& a) { return !a.kind.is_home(); }));
  EXPECT_GT(std::ranges::count(kind, 2u), 0) << "the evacuation views are drawn as views";
}

// Names are the caller's bytes: the page stays valid UTF-8 and its title holds no control
// character, whatever they are.
TEST_F(MemoryViewTest, WritesValidUtf8WhateverTheNamesHold) {
  // The explicit length of 10 keeps the NUL and the bytes after it; built from the literal alone,
  // the string would stop at the NUL.
  const std::string hostile("step\xff<\0\x07\xc0\xaf", 10);
  options_.title = hostile;
  options_.steps[0].name = hostile;
  options_.windows.back().name = hostile;
  const std::string text = page();
  const nlohmann::json data = page_data(text);
  ASSERT_FALSE(data.is_discarded());
  // In the JSON, each byte that is not valid UTF-8 becomes U+FFFD, one per byte, while the NUL and
  // the bell stay as characters; the s suffix keeps the NUL in the expected string.
  EXPECT_EQ(data.at("title"), "step\xef\xbf\xbd<\0\x07\xef\xbf\xbd\xef\xbf\xbd"s);
  // In the title element, '<' becomes &lt; and the control characters are replaced by U+FFFD as
  // well, which leaves four replacement characters after &lt;.
  EXPECT_EQ(between(text, "<title>", "</title>"),
            "step\xef\xbf\xbd&lt;\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

TEST_F(MemoryViewTest, LoadsNothingFromElsewhere) {
  const std::string text = page();
  // Each of these substrings would make the page fetch something outside itself.
  for (const char* reference : {"http:", "https:", "<link", " src=", "@import", "url("}) {
    EXPECT_EQ(text.find(reference), std::string::npos) << reference;
  }
}

TEST_F(MemoryViewTest, DrawsInHeadlessChromium) {
  std::string why_not;
  // When no usable browser is found, find writes the reason into why_not.
  const HeadlessBrowser browser = HeadlessBrowser::find(&why_not);
  if (!browser.usable()) GTEST_SKIP() << "no headless browser to open the page in: " << why_not;

  // A directory path the build defines; the page and the screenshot stay there after the run.
  const std::filesystem::path artefacts = VEK_REPORT_ARTEFACTS;
  std::filesystem::create_directories(artefacts);
  const std::filesystem::path file = artefacts / "memory_view.html";
  // The temporary stream is closed at the end of this statement, so the page is complete on disk
  // before the browser opens it.
  std::ofstream(file, std::ios::binary) << page();

  const std::filesystem::path png = artefacts / "memory_view.png";
  const auto load = browser.load(file, png);
  // An empty result means the browser produced no DOM; the test is skipped rather than failed.
  if (!load) GTEST_SKIP() << "chromium did not start: it printed no document for " << file;
  EXPECT_EQ(load->console, "") << "the page logged to the console";
  // The attributes of the status element, taken as the text between its opening and the next '>'.
  const auto status = between(load->dom, R"(<div id="status")", ">");
  ASSERT_TRUE(status) << load->dom;
  const std::string& attributes = *status;
  EXPECT_THAT(attributes, ::testing::HasSubstr(R"(data-errors="0")"));
  EXPECT_THAT(attributes, ::testing::HasSubstr(R"(data-heat-drawn="1")"));
  EXPECT_THAT(attributes, ::testing::HasSubstr(R"(data-tile="3")"));
  // The number of allocations the script drew in the tile view, read as text and parsed by stoul.
  const auto drawn = between(attributes, R"(data-tile-allocations=")", R"(")");
  ASSERT_TRUE(drawn) << attributes;
  EXPECT_GT(std::stoul(*drawn), 0u) << "the tile view drew no allocation";
  // The tables are filled from the data.
  EXPECT_THAT(load->dom, ::testing::HasSubstr("GEMM: "));
  EXPECT_THAT(load->dom, ::testing::HasSubstr("Tile 3: SRAM over time"));
  EXPECT_TRUE(load->screenshot) << "no screenshot at " << png;
}

}  // namespace
}  // namespace vek::report
