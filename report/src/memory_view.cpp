/*
 * Writes the memory view page: fixed HTML, CSS and script text around one JSON data document
 * written by JsonWriter into a script element on the same stream. PageWriter first sorts the
 * allocations into rows by tile, address and size. write_data then emits the fields in a fixed
 * order, and most per-tile and per-allocation columns go through write_packed as base64-packed
 * integers. Display names are interned while the allocation columns are written, which is why
 * "names" follows "allocations". The short write_memory_view overload computes the analysis and
 * tensor table, then calls the full one.
 */
#include "vek/report/memory_view.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_map>

#include "encoding.hpp"
#include "json_writer.hpp"
#include "memory_view_page.hpp"
#include "vek/compiler/memory.hpp"
#include "vek/report/text_encoding.hpp"

namespace vek::report {
namespace {

using compiler::Allocation;
using compiler::Schedule;

using detail::JsonWriter;
using detail::write_packed;

// Clamps to the 32-bit range of the packed columns; 5,000,000,000 becomes 4294967295.
std::uint32_t saturated(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, UINT32_MAX));
}

// Widens tile_count to cover every allocation's tile, so arrays indexed by allocation.tile stay in
// range.
std::size_t dense_tile_count(const Schedule& schedule) {
  std::size_t tiles = schedule.tile_count;
  for (const Allocation& allocation : schedule.allocations) tiles = std::max<std::size_t>(tiles, allocation.tile + 1u);
  return tiles;
}

// Interns strings into a list of distinct ones, in order of first use.
class NameList {
 public:
  // try_emplace inserts only on a name's first use, giving it the next position. For example,
  // interning "a", "b", "a" returns 0, 1, 0.
  std::uint32_t index_of(const std::string& name) {
    const auto [found, added] = indices_.try_emplace(name, static_cast<std::uint32_t>(names_.size()));
    if (added) names_.push_back(name);
    return found->second;
  }
  [[nodiscard]] const std::vector<std::string>& names() const { return names_; }

 private:
  std::unordered_map<std::string, std::uint32_t> indices_;
  std::vector<std::string> names_;
};

class PageWriter {
 public:
  PageWriter(std::ostream& out, const Schedule& schedule, const MemoryAnalysis& analysis, const TensorTable& tensors,
             const MemoryViewOptions& options)
      : out_(out),
        json_(out),
        schedule_(schedule),
        analysis_(analysis),
        tensors_(tensors),
        options_(options),
        tiles_(dense_tile_count(schedule)),
        phases_(schedule.phases.size()) {}

  // order_allocations runs first because write_allocations, write_tile_starts' row ranges and
  // write_worst_held's rows all depend on `order_` and `row_of_`.
  void write() {
    order_allocations();
    out_ << detail::MEMORY_VIEW_HEAD;
    out_ << "<title>";
    write_html_text(out_, options_.title);
    out_ << "</title>\n<style>\n" << detail::MEMORY_VIEW_CSS << "</style>\n</head>\n" << detail::MEMORY_VIEW_BODY;
    out_ << "<script type=\"application/json\" id=\"vek-data\">";
    // write_data closes the outermost object, so `json_` hands all its text to `out_` before the
    // closing script tag is streamed after it.
    write_data();
    out_ << "</script>\n<script>\n" << detail::MEMORY_VIEW_JS << "</script>\n</body>\n</html>\n";
  }

 private:
  // By tile, then address, the larger of two at one address first, then schedule order. Sorted
  // as keys copied out of the allocations, so that a comparison reads no allocation: at model
  // scale the allocations lie far beyond the caches.
  void order_allocations() {
    // Putting the tile in the high 32 bits and the address in the low 32 lets one integer
    // comparison order by tile, then address.
    struct Key {
      std::uint64_t tile_and_address = 0;
      std::uint32_t size_below_largest = 0;  // the larger of two first
      std::size_t index = 0;
    };
    std::vector<Key> keys;
    keys.reserve(schedule_.allocations.size());
    for (std::size_t index = 0; index < schedule_.allocations.size(); ++index) {
      const Allocation& allocation = schedule_.allocations[index];
      // Storing UINT32_MAX minus the size makes ascending order put the larger first. At one
      // address, sizes 64 and 16 give keys UINT32_MAX-64 < UINT32_MAX-16.
      keys.push_back(
          {(std::uint64_t{allocation.tile} << 32) | allocation.address, UINT32_MAX - allocation.size, index});
    }
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
      return std::tie(a.tile_and_address, a.size_below_largest, a.index) <
             std::tie(b.tile_and_address, b.size_below_largest, b.index);
    });
    // `order_` maps row to allocation index, and `row_of_` is its inverse.
    order_.resize(keys.size());
    for (std::size_t row = 0; row < keys.size(); ++row) order_[row] = keys[row].index;
    row_of_.resize(order_.size());
    for (std::size_t row = 0; row < order_.size(); ++row) row_of_[order_[row]] = row;
  }

  // The page's data; the names come after the allocations, which collect them.
  void write_data() {
    json_.begin_object();
    json_.key("title").value(options_.title);
    json_.key("tiles").value(tiles_);
    json_.key("phases").value(phases_);
    json_.key("phaseKinds");
    write_phase_kinds();
    json_.key("heat");
    write_heat();
    json_.key("peak");
    write_peak(analysis_.usage.peak);
    json_.key("peakIfEnded");
    write_peak(analysis_.peak_if_ended_at_last_access);
    json_.key("peakSavingBytes").value(analysis_.peak_saving_bytes);
    json_.key("heldBytePhases").value(analysis_.total_byte_phases_held);
    json_.key("sramBytes").value(options_.sram_bytes);
    json_.key("tileStart");
    write_tile_starts();
    json_.key("allocations");
    write_allocations();
    json_.key("names");
    write_strings(names_.names());
    json_.key("steps");
    write_steps();
    json_.key("windows");
    write_windows();
    json_.key("largest");
    write_largest();
    json_.key("fullest");
    write_fullest();
    json_.key("worstHeld");
    write_worst_held();
    // The page opens on the requested tile, or on the tile of the peak when none is given.
    json_.key("initialTile").value(options_.tile.value_or(analysis_.usage.peak.tile));
    json_.end_object();
  }

  void write_phase_kinds() {
    std::vector<std::uint32_t> kinds;
    kinds.reserve(phases_);
    // One bit per phase (1 compute, 0 exchange), which write_packed stores one byte wide.
    for (const compiler::Phase& phase : schedule_.phases) kinds.push_back(phase.compute() != nullptr ? 1 : 0);
    write_packed(json_, kinds);
  }

  // Live bytes change only at the steps of each tile's usage, a quarter of the tiles × phases
  // cells at model scale; the page expands them.
  void write_heat() {
    // Offsets in the style of compressed rows: the steps of tile t are phase[starts[t]] up to
    // phase[starts[t+1]]. A tile absent from usage.tiles keeps zero steps. The offsets match the
    // appended steps only when usage.tiles is in ascending tile order.
    std::vector<std::uint32_t> starts(tiles_ + 1, 0);
    std::vector<std::uint32_t> phase;
    std::vector<std::uint32_t> bytes;
    for (const compiler::TileSramUsage& tile : analysis_.usage.tiles) {
      starts[tile.tile + 1u] = static_cast<std::uint32_t>(tile.steps.size());
      for (const compiler::SramStep& step : tile.steps) {
        phase.push_back(saturated(step.phase));
        bytes.push_back(saturated(step.bytes));
      }
    }
    // Prefix sum: tile 0 with 3 steps and tile 1 with 2 gives [0, 3, 5].
    for (std::size_t tile = 0; tile < tiles_; ++tile) starts[tile + 1] += starts[tile];
    json_.begin_object();
    json_.key("tileStart");
    write_packed(json_, starts);
    json_.key("phase");
    write_packed(json_, phase);
    json_.key("bytes");
    write_packed(json_, bytes);
    json_.end_object();
  }

  void write_peak(const compiler::SramPeak& peak) {
    json_.begin_object();
    json_.key("bytes").value(peak.bytes).key("tile").value(peak.tile).key("phase").value(peak.phase);
    json_.end_object();
  }

  void write_tile_starts() {
    std::vector<std::uint32_t> starts(tiles_ + 1, 0);
    // Because rows are sorted by tile first, the rows of tile t in the allocation columns run from
    // starts[t] to starts[t+1].
    for (const Allocation& allocation : schedule_.allocations) ++starts[allocation.tile + 1u];
    for (std::size_t tile = 0; tile < tiles_; ++tile) starts[tile + 1] += starts[tile];
    write_packed(json_, starts);
  }

  std::string display_name(const Allocation& allocation) const {
    return allocation.kind.staging() != nullptr ? tensors_.staging_name_of(allocation.tensor)
                                                : tensors_.name_of(allocation.tensor);
  }

  // The position of the allocation's display name in `names_`. A tensor has many allocations (its
  // home and staging copies on many tiles), so the name is built and interned once per tensor
  // and kind.
  std::uint32_t name_index(const Allocation& allocation) {
    const TensorEntry* entry = tensors_.find(allocation.tensor);
    // A tensor without a table entry has its name built and interned on every allocation.
    if (entry == nullptr) return names_.index_of(display_name(allocation));
    // The table is sized on first use, with two slots per entry: the even slot for home, the odd
    // slot for staging.
    if (name_of_entry_.empty()) name_of_entry_.assign(2 * tensors_.entries().size(), UNNAMED);
    // The position comes from pointer arithmetic, so this relies on find returning a pointer into
    // entries().
    const auto position = static_cast<std::size_t>(entry - tensors_.entries().data());
    std::uint32_t& name = name_of_entry_[2 * position + (allocation.kind.staging() != nullptr ? 1 : 0)];
    if (name == UNNAMED) name = names_.index_of(display_name(allocation));
    return name;
  }

  void write_allocations() {
    // Columns are indexed by row, not by allocation index.
    const std::size_t count = order_.size();
    std::vector<std::uint32_t> address(count), size(count), from(count), until(count), kind(count), tensor(count),
        name(count), last(count), step(count);
    for (std::size_t row = 0; row < count; ++row) {
      const std::size_t index = order_[row];
      const Allocation& allocation = schedule_.allocations[index];
      const AllocationUse& use = analysis_.allocations[index];
      address[row] = allocation.address;
      size[row] = allocation.size;
      from[row] = saturated(use.held.from);
      // A region whose until lies before its from is drawn as empty rather than negative.
      until[row] = saturated(std::max(use.held.from, use.held.until));
      kind[row] = static_cast<std::uint32_t>(use.kind);
      tensor[row] = saturated(allocation.tensor.value);
      name[row] = name_index(allocation);
      // Stored plus one, so 0 means never accessed. A last access in phase 4 is written as 5.
      last[row] = use.last_access == NEVER_ACCESSED ? 0 : saturated(use.last_access + 1);
      step[row] = static_cast<std::uint32_t>(step_of_allocation(options_.steps, index));
    }
    // Pairing each column with its key lets one loop write them all as packed objects.
    const std::pair<const char*, const std::vector<std::uint32_t>*> fields[] = {
        {"address", &address}, {"size", &size}, {"from", &from},       {"until", &until}, {"kind", &kind},
        {"tensor", &tensor},   {"name", &name}, {"lastAccess", &last}, {"step", &step}};
    json_.begin_object();
    for (const auto& [field, values] : fields) {
      json_.key(field);
      write_packed(json_, *values);
    }
    json_.end_object();
  }

  void write_strings(const std::vector<std::string>& strings) {
    json_.begin_array();
    for (const std::string& text : strings) json_.value(text);
    json_.end_array();
  }

  void write_steps() {
    std::vector<std::string> names;
    for (const ScheduleStep& step : options_.steps) names.push_back(step.name);
    write_strings(names);
  }

  void write_windows() {
    json_.begin_array();
    for (const MemoryWindow& window : options_.windows) {
      json_.begin_object();
      json_.key("name").value(window.name);
      json_.key("base").value(window.arena.base);
      json_.key("limit").value(window.arena.limit);
      json_.end_object();
    }
    json_.end_array();
  }

  void write_largest() {
    std::vector<const TensorEntry*> entries;
    for (const TensorEntry& entry : tensors_.entries()) entries.push_back(&entry);
    const std::size_t count = std::min(options_.table_rows, entries.size());
    std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(count), entries.end(),
                      [](const TensorEntry* a, const TensorEntry* b) {
                        // Larger tensors come first and ties go to the lower tensor id. Only the
                        // first `count` entries are ordered.
                        return a->bytes != b->bytes ? a->bytes > b->bytes : a->tensor.value < b->tensor.value;
                      });
    entries.resize(count);
    // The tile of each one's first home allocation, where a click on its row leads.
    std::unordered_map<std::size_t, std::uint16_t> tiles;
    // Seeded with 0, so a listed tensor that has no home allocation leads to tile 0.
    for (const TensorEntry* entry : entries) tiles.emplace(entry->tensor.value, 0);
    // Walking in reverse lets earlier allocations overwrite later ones, which leaves each tensor
    // with its first home allocation's tile.
    for (auto it = schedule_.allocations.rbegin(); it != schedule_.allocations.rend(); ++it) {
      if (!it->kind.is_home()) continue;
      if (auto found = tiles.find(it->tensor.value); found != tiles.end()) found->second = it->tile;
    }
    json_.begin_array();
    for (const TensorEntry* entry : entries) {
      json_.begin_object();
      json_.key("tensor").value(entry->tensor.value);
      json_.key("tile").value(tiles[entry->tensor.value]);
      json_.key("name").value(entry->name);
      json_.key("bytes").value(entry->bytes);
      json_.key("allocations").value(entry->allocations);
      json_.end_object();
    }
    json_.end_array();
  }

  void write_fullest() {
    std::vector<const compiler::TileSramUsage*> tiles;
    for (const compiler::TileSramUsage& tile : analysis_.usage.tiles) tiles.push_back(&tile);
    // Only the first `count` pointers are sorted, and the loop below reads no further.
    const std::size_t count = std::min(options_.table_rows, tiles.size());
    std::partial_sort(tiles.begin(), tiles.begin() + static_cast<std::ptrdiff_t>(count), tiles.end(),
                      [](const compiler::TileSramUsage* a, const compiler::TileSramUsage* b) {
                        return a->peak_bytes != b->peak_bytes ? a->peak_bytes > b->peak_bytes : a->tile < b->tile;
                      });
    json_.begin_array();
    for (std::size_t at = 0; at < count; ++at) {
      json_.begin_object();
      json_.key("tile").value(tiles[at]->tile);
      json_.key("bytes").value(tiles[at]->peak_bytes);
      json_.key("phase").value(tiles[at]->peak_phase);
      json_.end_object();
    }
    json_.end_array();
  }

  void write_worst_held() {
    json_.begin_array();
    for (const HeldAfterLastAccess& held : analysis_.worst_held) {
      const Allocation& allocation = schedule_.allocations[held.allocation];
      const AllocationUse& use = analysis_.allocations[held.allocation];
      json_.begin_object();
      // The row in the allocation columns, for linking this entry to its drawn rectangle.
      json_.key("row").value(row_of_[held.allocation]);
      json_.key("allocation").value(held.allocation);
      json_.key("tile").value(allocation.tile);
      json_.key("tensor").value(allocation.tensor.value);
      json_.key("name").value(display_name(allocation));
      json_.key("bytes").value(allocation.size);
      json_.key("from").value(use.held.from);
      json_.key("until").value(use.held.until);
      json_.key("lastAccess");
      // Written as null here, where the lastAccess column above uses 0.
      if (use.last_access == NEVER_ACCESSED) {
        json_.null();
      } else {
        json_.value(use.last_access);
      }
      json_.key("phasesAfter").value(use.phases_held_after_last_access);
      json_.key("bytePhases").value(held.byte_phases);
      json_.key("tilePeakSaving").value(held.tile_peak_saving);
      json_.end_object();
    }
    json_.end_array();
  }

  std::ostream& out_;  // the page
  JsonWriter json_;    // its data, onto `out_`
  const Schedule& schedule_;
  const MemoryAnalysis& analysis_;
  const TensorTable& tensors_;
  const MemoryViewOptions& options_;
  std::size_t tiles_;
  std::size_t phases_;
  std::vector<std::size_t> order_;
  std::vector<std::size_t> row_of_;
  NameList names_;
  static constexpr std::uint32_t UNNAMED = UINT32_MAX;
  std::vector<std::uint32_t> name_of_entry_;  // by tensor table entry, home then staging: `names_` position
};

}  // namespace

std::vector<MemoryWindow> fixed_memory_windows() {
  return {{"exchange window", {compiler::VEK21_EXCHANGE_BASE, compiler::VEK21_EXCHANGE_LIMIT}},
          {"interleaved region", {compiler::VEK21_INTERLEAVED_MEMORY_BASE, compiler::VEK21_INTERLEAVED_MEMORY_LIMIT}}};
}

void write_memory_view(std::ostream& out, const Schedule& schedule, const MemoryViewOptions& options) {
  // The worst-held list is cut to table_rows, the same length as the other tables.
  const MemoryAnalysis analysis = analyse_memory(schedule, {.worst_held_count = options.table_rows});
  const TensorTable tensors = describe_tensors(schedule, options.steps);
  write_memory_view(out, schedule, analysis, tensors, options);
}

void write_memory_view(std::ostream& out, const Schedule& schedule, const MemoryAnalysis& analysis,
                       const TensorTable& tensors, const MemoryViewOptions& options) {
  PageWriter(out, schedule, analysis, tensors, options).write();
}

}  // namespace vek::report
