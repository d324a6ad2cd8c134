// Fuzz target: arbitrary schedules through both forms of `check_schedule` and then lowering.
//
// The bytes decode into a schedule: a tile count, exchange and compute phases, then records of
// transfers, kernel commands and allocations with arbitrary tiles, addresses, sizes, lifetimes and
// kinds. Values lean towards the ranges where the checker's decisions are made (small tile counts
// and tensor ids, word-aligned addresses in the exchange window and just above it, sizes near the
// transfer limit), and a transfer or command can bring the storage it needs with it, so that a fair
// share of inputs is accepted. Every accepted schedule must lower on k318; nothing may crash.
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "support/fuzz_input.hpp"
#include "support/promises.hpp"

namespace vek::fuzz {
namespace {

using compiler::Allocation;
using compiler::AllocationKind;
using compiler::KernelCommand;
using compiler::OpId;
using compiler::Phase;
using compiler::Schedule;
using compiler::TensorId;
using compiler::Transfer;

constexpr std::size_t MAX_RECORDS = 48;

class ScheduleDecoder {
 public:
  explicit ScheduleDecoder(FuzzInput& input) : input_(input) {}

  Schedule decode() {
    schedule_.tile_count = tile_count();
    tensor_count_ = input_.between<std::size_t>(1, 8);
    const auto phases = input_.between<std::size_t>(0, 6);
    for (std::size_t i = 0; i < phases; ++i) {
      if (input_.chance(50)) {
        exchange_phases_.push_back(i);
        schedule_.phases.emplace_back(Phase::Exchange{});
      } else {
        compute_phases_.push_back(i);
        schedule_.phases.emplace_back(Phase::Compute{OpId{i}, {}});
      }
    }
    for (std::size_t record = 0; record < MAX_RECORDS && !input_.empty(); ++record) {
      switch (input_.between(0, 3)) {
        case 0:
          transfer();
          break;
        case 1:
          command();
          break;
        case 2:
          schedule_.allocations.push_back(arbitrary_allocation());
          break;
        default:
          schedule_.allocations.push_back(aligned_allocation());
      }
    }
    return std::move(schedule_);
  }

 private:
  // Mostly a handful of tiles, sometimes up to the board's 1472, now and then anything.
  std::uint16_t tile_count() {
    switch (input_.between(0, 9)) {
      case 0:
        return input_.u16();
      case 1:
      case 2:
        return input_.between<std::uint16_t>(1, 1472);
      default:
        return input_.between<std::uint16_t>(1, 8);
    }
  }

  std::uint16_t tile() {
    if (schedule_.tile_count == 0 || input_.chance(3)) return input_.u16();
    return input_.between<std::uint16_t>(0, schedule_.tile_count - 1u);
  }

  TensorId tensor() {
    if (input_.chance(3)) return TensorId{input_.u64()};
    return TensorId{input_.between<std::size_t>(0, tensor_count_ - 1)};
  }

  std::size_t phase_count() const { return schedule_.phases.size(); }

  // A phase index, sometimes one past the end.
  std::size_t phase() { return input_.between<std::size_t>(0, phase_count()); }

  // Mostly whole words up to 256 bytes; also odd sizes, sizes around the 4148-word transfer
  // limit, and anything.
  std::uint32_t size() {
    switch (input_.between(0, 19)) {
      case 0:
        return input_.u32();
      case 1:
      case 2:
        return input_.between(0, 300);
      case 3:
        return 4 * input_.between(4140, 4160);
      default:
        return 4 * input_.between(1, 64);
    }
  }

  // Staging addresses mostly in the exchange window, home addresses mostly in regions above it
  // (including the end of the encodable megabyte); word-aligned unless the input says otherwise.
  std::uint32_t address(bool staging) {
    if (input_.chance(5)) return input_.u32();
    static constexpr std::uint32_t kHomeBases[] = {0x58000, 0x60000, 0x80000, 0xa0000, 0xfff00, 0x100000};
    const std::uint32_t base =
        staging ? exchange::EXCHANGE_WINDOW_BASE : input_.pick(std::span<const std::uint32_t>(kHomeBases));
    const std::uint32_t offset = input_.between(0, 0x7fff);
    return base + (input_.chance(10) ? offset : offset & ~3u);
  }

  // [from, until) over the phases, sometimes empty, often to the end.
  void lifetime(Allocation& allocation) {
    allocation.live_from = phase();
    if (input_.chance(40)) {
      allocation.live_until = compiler::LIVE_TO_END;
      return;
    }
    allocation.live_until = input_.between<std::size_t>(0, phase_count() + 1);
  }

  AllocationKind kind() {
    if (input_.chance(50)) return AllocationKind::Home{};
    if (!exchange_phases_.empty() && input_.chance(90)) {
      return AllocationKind::ExchangeStaging{input_.pick(std::span<const std::size_t>(exchange_phases_))};
    }
    return AllocationKind::ExchangeStaging{phase()};
  }

  Allocation arbitrary_allocation() {
    Allocation allocation{.tensor = tensor(), .tile = tile(), .kind = kind()};
    allocation.address = address(allocation.kind.staging() != nullptr);
    allocation.size = size();
    lifetime(allocation);
    return allocation;
  }

  // Storage placed one after another on its tile (staging in the window, home from 0x60000), so
  // that allocations made this way never collide.
  Allocation aligned_allocation() {
    Allocation allocation{.tensor = tensor(), .tile = tile(), .kind = kind()};
    allocation.size = size();
    allocation.address = next_address(allocation.tile, allocation.kind.staging() != nullptr, allocation.size);
    lifetime(allocation);
    return allocation;
  }

  std::uint32_t next_address(std::uint16_t tile, bool staging, std::uint32_t size) {
    std::uint32_t& cursor = (staging ? staging_cursor_ : home_cursor_)
                                .try_emplace(tile, staging ? exchange::EXCHANGE_WINDOW_BASE : 0x60000u)
                                .first->second;
    const std::uint32_t address = cursor;
    cursor += (size + 3u) & ~3u;
    return address;
  }

  // A transfer in some exchange phase; with the storage it needs most of the time: a source
  // (home storage, or a copy staged on the source tile in the same or an earlier phase, which
  // makes it a relay) and a staging buffer on the destination.
  void transfer() {
    if (exchange_phases_.empty()) return;
    const std::size_t phase = input_.pick(std::span<const std::size_t>(exchange_phases_));
    const Transfer transfer{.source_tile = tile(), .destination_tile = tile(), .tensor = tensor(), .bytes = size()};
    schedule_.phases[phase].exchange()->transfers.push_back(transfer);
    if (!input_.chance(75)) return;
    if (input_.chance(80)) {
      schedule_.allocations.push_back(Allocation{transfer.tensor, transfer.source_tile,
                                                 next_address(transfer.source_tile, false, transfer.bytes),
                                                 transfer.bytes, 0, compiler::LIVE_TO_END, AllocationKind::Home{}});
    } else {
      const std::size_t from = input_.pick(std::span<const std::size_t>(exchange_phases_));
      schedule_.allocations.push_back(
          Allocation{transfer.tensor, transfer.source_tile, next_address(transfer.source_tile, true, transfer.bytes),
                     transfer.bytes, from, phase + 1 + input_.between(0, 2), AllocationKind::ExchangeStaging{from}});
    }
    schedule_.allocations.push_back(Allocation{
        transfer.tensor, transfer.destination_tile, next_address(transfer.destination_tile, true, transfer.bytes),
        transfer.bytes, phase, phase + 1 + input_.between(0, 3), AllocationKind::ExchangeStaging{phase}});
  }

  // A kernel command in some compute phase; usually with home storage for its output.
  void command() {
    if (compute_phases_.empty()) return;
    const std::size_t phase = input_.pick(std::span<const std::size_t>(compute_phases_));
    KernelCommand command;
    command.tile = tile();
    command.output = tensor();
    const std::size_t inputs = input_.between<std::size_t>(0, 3);
    for (std::size_t i = 0; i < inputs; ++i) command.inputs.push_back(tensor());
    compiler::SpecializationKey key;
    key.operation = input_.pick({"copy", "add", "gemm"});
    command.specialization = std::move(key);
    command.arguments.push_back(input_.u32());
    schedule_.phases[phase].compute()->commands.push_back(command);
    if (!input_.chance(75)) return;
    const std::uint32_t bytes = size();
    schedule_.allocations.push_back(Allocation{command.output, command.tile, next_address(command.tile, false, bytes),
                                               bytes, input_.chance(50) ? 0 : phase, compiler::LIVE_TO_END,
                                               AllocationKind::Home{}});
  }

  FuzzInput& input_;
  Schedule schedule_;
  std::size_t tensor_count_ = 1;
  std::vector<std::size_t> exchange_phases_;
  std::vector<std::size_t> compute_phases_;
  std::map<std::uint16_t, std::uint32_t> home_cursor_;
  std::map<std::uint16_t, std::uint32_t> staging_cursor_;
};

}  // namespace
}  // namespace vek::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vek::fuzz::FuzzInput input(data, size);
  const vek::compiler::Schedule schedule = vek::fuzz::ScheduleDecoder(input).decode();
  if (!vek::fuzz::accepted_on_k318(schedule)) return 0;
  vek::fuzz::require_lowers(schedule, "decoded schedule", vek::fuzz::CheckKind::CrossChecked);
  return 0;
}
