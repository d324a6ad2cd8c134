/*
 * Checks and writes the driver's side outputs. check_outputs runs before planning: it parses
 * --tile and test-opens each named path through cannot_write, which appends so that existing
 * contents stay, and deletes files it created. write_views runs after lowering and writes the
 * memory view and the trace through write_file, which truncates, checks the stream after closing
 * and reports the size written. send_json_to_standard_output redirects `out` so that the JSON
 * alone reaches standard output. print_tensor_summary counts tensor kinds and names the three
 * largest.
 */
#include "view_outputs.hpp"
#include "vek/compiler/detail/propagate.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace vek::driver {
namespace {

// ": <system message>" for a set errno, nothing otherwise (streams do not always set it).
std::string reason(int error) { return error == 0 ? std::string() : std::string(": ") + std::strerror(error); }

// Opens the file for appending, so that an existing file keeps its contents; removes it again
// when the check created it.
std::optional<std::string> cannot_write(const std::string& path) {
  // Empty means the output was not asked for and "-" means standard output, so neither names a
  // file to try.
  if (path.empty() || path == "-") return std::nullopt;
  std::error_code ignored;
  // This is recorded before opening, because opening in append mode creates the file; a failed
  // query is ignored and counts as not existing.
  const bool existed = std::filesystem::exists(path, ignored);
  // Cleared first so that reason() reports only an errno set by this open.
  errno = 0;
  std::ofstream file(path, std::ios::binary | std::ios::app);
  if (!file) return "cannot open '" + path + "' for writing" + reason(errno);
  file.close();
  if (!existed) std::filesystem::remove(path, ignored);
  return std::nullopt;
}

// Accepts only a whole decimal string that fits 16 bits: "12" gives 12, while "12x", "", "-1" and
// "65536" give nullopt.
std::optional<std::uint16_t> tile_number(const std::string& text) {
  std::uint16_t tile = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), tile);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return tile;
}

// Writes one file with `write`; a message naming the path when it cannot be opened or written.
template <typename Write>
std::expected<std::uintmax_t, std::string> write_file(const std::string& path, Write write) {
  errno = 0;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return std::unexpected("cannot open '" + path + "' for writing" + reason(errno));
  VEK_RETURN_IF_ERROR(write(file));
  file.close();
  // Checking after close catches buffered data that failed to flush, such as on a full device,
  // which would otherwise go unreported.
  if (!file) return std::unexpected("writing '" + path + "' failed, the file is incomplete" + reason(errno));
  std::error_code ignored;
  // The size comes from the file system; if that query fails the error code is ignored and
  // file_size yields static_cast<uintmax_t>(-1).
  return std::filesystem::file_size(path, ignored);
}

}  // namespace

void send_json_to_standard_output(OutputOptions& request, std::ostream& out, std::ostream& err) {
  // Acts only once and only for `--json -`: a json_stream already set means the swap has happened,
  // and repeating it would point the JSON at the error stream.
  if (request.json_path != "-" || request.json_stream) return;
  // The new stream shares out's current buffer, so it keeps writing to the original standard
  // output after `out` is redirected on the next line.
  request.json_stream = std::make_shared<std::ostream>(out.rdbuf());
  out.rdbuf(err.rdbuf());
}

std::optional<OutputProblem> check_outputs(const OutputOptions& request) {
  // A bad --tile is reported as a usage error before any path is tried.
  if (!request.tile.empty() && !tile_number(request.tile)) {
    return OutputProblem{"--tile " + request.tile + " is not a tile number (0 to 65535)", true};
  }
  // The paths are tried in this order and the first failure is returned, so a later bad path is
  // reported only once the earlier ones open.
  for (const std::string* path : {&request.json_path, &request.memory_view, &request.trace}) {
    if (auto problem = cannot_write(*path)) return OutputProblem{*problem, false};
  }
  return std::nullopt;
}

std::expected<void, std::string> write_views(const OutputOptions& request, std::string_view command,
                                             const compiler::Schedule& schedule,
                                             std::span<const compiler::LoweredExchangePhase> exchanges,
                                             const ScheduleOrigin& origin, std::ostream& out) {
  const std::string title = "vek-driver " + std::string(command);
  if (!request.memory_view.empty()) {
    report::MemoryViewOptions options;
    options.title = title;
    options.steps.assign(origin.steps.begin(), origin.steps.end());
    if (origin.data_window) options.windows.push_back({"data window", *origin.data_window});
    // tile_number only bounds the value by 65535, so the schedule's own tile count is checked
    // next.
    if (!request.tile.empty()) options.tile = tile_number(request.tile);
    if (options.tile && *options.tile >= schedule.tile_count) {
      return std::unexpected("--tile " + request.tile + " is not below the schedule's " +
                             std::to_string(schedule.tile_count) + " tiles");
    }
    // The writer itself cannot fail; write_file's stream checks catch errors in what it wrote.
    auto written = write_file(request.memory_view, [&](std::ostream& file) -> std::expected<void, std::string> {
      report::write_memory_view(file, schedule, options);
      return {};
    });
    if (!written) return std::unexpected(written.error());
    out << "memory view:        " << request.memory_view << " (" << *written << " bytes)\n";
  }
  if (!request.trace.empty()) {
    report::TraceOptions options;
    options.title = title;
    options.clock_mhz = request.clock_mhz;
    options.steps.assign(origin.steps.begin(), origin.steps.end());
    auto written = write_file(request.trace, [&](std::ostream& file) -> std::expected<void, std::string> {
      // The report library's trace error is turned into text so that every failure returns as a
      // string.
      if (auto traced = report::write_trace(file, schedule, exchanges, options); !traced) {
        return std::unexpected(compiler::to_string(traced.error()));
      }
      return {};
    });
    if (!written) return std::unexpected(written.error());
    out << "trace:              " << request.trace << " (" << *written << " bytes, compute cycles estimated)\n";
  }
  return {};
}

// Counts Computed and Input entries, treats the rest as other, and sorts pointers rather than
// entries so the table is left as it is.
void print_tensor_summary(std::ostream& out, const report::TensorTable& tensors) {
  std::size_t computed = 0;
  std::size_t inputs = 0;
  std::vector<const report::TensorEntry*> largest;
  for (const report::TensorEntry& entry : tensors.entries()) {
    computed += entry.kind == report::TensorRoleKind::Computed ? 1 : 0;
    inputs += entry.kind == report::TensorRoleKind::Input ? 1 : 0;
    largest.push_back(&entry);
  }
  const std::size_t shown = std::min<std::size_t>(3, largest.size());
  // Only the first `shown` places are ordered: most bytes first, ties broken by the lower tensor
  // id so the output is deterministic. With five tensors of 8, 4, 8, 2 and 1 bytes and ids 0 to 4,
  // it lists tensor 0, tensor 2, then tensor 1.
  std::partial_sort(largest.begin(), largest.begin() + static_cast<std::ptrdiff_t>(shown), largest.end(),
                    [](const report::TensorEntry* a, const report::TensorEntry* b) {
                      return a->bytes != b->bytes ? a->bytes > b->bytes : a->tensor.value < b->tensor.value;
                    });
  out << "  tensors:          " << tensors.entries().size() << " (" << computed << " computed, " << inputs
      << " inputs, " << tensors.entries().size() - computed - inputs << " other)\n";
  for (std::size_t at = 0; at < shown; ++at) {
    out << "    largest:        tensor " << largest[at]->tensor.value << ", " << largest[at]->bytes
        << " bytes: " << largest[at]->name << "\n";
  }
}

}  // namespace vek::driver
