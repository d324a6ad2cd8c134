// Reading a fuzzer's bytes as the small decisions a target makes.
//
// A target asks for integers in ranges, picks from lists and flips weighted coins; each answer
// consumes bytes from the front of the input. When the input runs out every answer is the lowest
// one (0, `low`, the first choice, no), so every input, however short, decodes to one value and
// the fuzzer's mutations of a byte change one decision.
//
//   vek::fuzz::FuzzInput input(data, size);
//   const auto tiles = input.between<std::uint16_t>(1, 16);
//   const auto rows = input.small<std::uint16_t>(1, 8, 64);   // mostly up to 8
//   if (input.chance(10)) config.data_limit = input.u32();
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace vek::fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}

  [[nodiscard]] bool empty() const noexcept { return bytes_.empty(); }

  // The next `width` bytes, little-endian; missing bytes read as 0.
  [[nodiscard]] std::uint64_t bits(std::size_t width) noexcept {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      if (bytes_.empty()) break;
      value |= std::uint64_t{bytes_.front()} << (8 * i);
      bytes_ = bytes_.subspan(1);
    }
    return value;
  }
  [[nodiscard]] std::uint8_t u8() noexcept { return static_cast<std::uint8_t>(bits(1)); }
  [[nodiscard]] std::uint16_t u16() noexcept { return static_cast<std::uint16_t>(bits(2)); }
  [[nodiscard]] std::uint32_t u32() noexcept { return static_cast<std::uint32_t>(bits(4)); }
  [[nodiscard]] std::uint64_t u64() noexcept { return bits(8); }

  // In [low, high] (requires low <= high). Reads only as many bytes as the range needs.
  template <class T = std::uint32_t>
  [[nodiscard]] T between(std::uint64_t low, std::uint64_t high) noexcept {
    const std::uint64_t span = high - low;
    if (span == 0) return static_cast<T>(low);
    std::size_t width = 1;
    while (width < 8 && (span >> (8 * width)) != 0) ++width;
    const std::uint64_t raw = bits(width);
    const std::uint64_t value = span == UINT64_MAX ? raw : raw % (span + 1);
    return static_cast<T>(low + value);
  }

  // In [low, usual] most of the time and in [low, rare] now and then (requires low <= usual <=
  // rare): a size that stays small unless the input insists, as large ones cost time at every step
  // that follows and seldom reach anything the small ones do not. The larger range takes a byte in
  // 0xf0..0xf9 (about 4 in 100), none of the zeros, ones, 0xff and printable characters that a
  // fuzzer's mutations and dictionaries favour.
  template <class T = std::uint32_t>
  [[nodiscard]] T small(std::uint64_t low, std::uint64_t usual, std::uint64_t rare) noexcept {
    const std::uint8_t byte = u8();
    const bool large = byte >= 0xf0 && byte <= 0xf9;
    return between<T>(low, large ? rare : usual);
  }

  // True with about `percent` in 100; false once the input is spent.
  [[nodiscard]] bool chance(unsigned percent) noexcept { return !empty() && u8() % 100 < percent; }

  // One of `choices` (requires at least one).
  template <class T>
  [[nodiscard]] T pick(std::initializer_list<T> choices) noexcept {
    return choices.begin()[between<std::size_t>(0, choices.size() - 1)];
  }
  template <class T>
  [[nodiscard]] const T& pick(std::span<const T> choices) noexcept {
    return choices[between<std::size_t>(0, choices.size() - 1)];
  }
  template <class T>
  [[nodiscard]] const T& pick(const std::vector<T>& choices) noexcept {
    return pick(std::span<const T>(choices));
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace vek::fuzz
