// The board vek compiles for: the VEK21 tile's SRAM map and the k318 board, in one place.
//
// Every part reads its board facts from here: the planners and memory policies that place data,
// the checker that judges a schedule, the exchange encoder, the simulator that runs the programs,
// and the views that draw a tile's SRAM. A fact written twice could disagree, and then a schedule
// one part accepts is one another refuses.
//
// A tile's SRAM is [0, TILE_SRAM_BYTES), addressed with absolute byte addresses:
//
//   0x00000 ........................................................ below the exchange window
//   0x50000 [EXCHANGE_WINDOW_BASE, EXCHANGE_WINDOW_LIMIT)           received copies land here
//   0x58000 ........................................................ ordinary data (low)
//   0x80000 [INTERLEAVED_MEMORY_BASE, INTERLEAVED_MEMORY_LIMIT)     the interleaved region
//   0x88000 ........................................................ ordinary data (high)
//   0xe8000 TILE_SRAM_BYTES: the end of the tile's SRAM; no data lies at or above it
#pragma once

#include <cstdint>

namespace vek::target {

// The bytes of one tile's SRAM; every allocation lies in [0, TILE_SRAM_BYTES).
inline constexpr std::uint32_t TILE_SRAM_BYTES = 0xe8000;

// The exchange window, where staging receives copies at fixed addresses.
inline constexpr std::uint32_t EXCHANGE_WINDOW_BASE = 0x50000;
inline constexpr std::uint32_t EXCHANGE_WINDOW_LIMIT = 0x58000;

// The interleaved region, which the GEMM's accumulators use and ordinary data leaves out.
inline constexpr std::uint32_t INTERLEAVED_MEMORY_BASE = 0x80000;
inline constexpr std::uint32_t INTERLEAVED_MEMORY_LIMIT = 0x88000;

// The end (exclusive) of the addresses a send word can name: an 18-bit word address.
inline constexpr std::uint32_t SEND_ADDRESS_LIMIT = 0x100000;

// The tiles of the k318 board.
inline constexpr std::uint16_t K318_TILE_COUNT = 1472;

static_assert(EXCHANGE_WINDOW_BASE < EXCHANGE_WINDOW_LIMIT && EXCHANGE_WINDOW_LIMIT <= INTERLEAVED_MEMORY_BASE);
static_assert(INTERLEAVED_MEMORY_BASE < INTERLEAVED_MEMORY_LIMIT && INTERLEAVED_MEMORY_LIMIT < TILE_SRAM_BYTES);
// Every byte of SRAM can be sent, so a window inside the SRAM needs no separate send limit.
static_assert(TILE_SRAM_BYTES <= SEND_ADDRESS_LIMIT);

}  // namespace vek::target
