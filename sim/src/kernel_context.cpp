/*
 * Implements KernelContext's checked access for one compute command. Every read and write first
 * checks that the byte range lies inside the operand's allocation, then goes through the Machine.
 * A successful read is reported to the ReadCheck callback, and each write is tagged with the
 * output tensor and the command's phase. Element reads and writes convert between float and the
 * F32, F16 and F8 encodings, and every error carries the command's prefix from fail().
 */
#include "kernel_context.hpp"
#include "text.hpp"
#include "vek/compiler/detail/propagate.hpp"

namespace vek::sim::detail {

SimError KernelContext::fail(std::string_view what) const {
  return SimError{fill("kernel {} on tile {} in phase {}: {}", operation(), tile, command.phase, what)};
}

std::expected<Operand, SimError> KernelContext::operand_at(std::uint32_t address) const {
  auto found = locate_(address);
  // The lookup is the simulator's Locate callback, so which allocations count as live in the
  // command's phase is decided there, not here.
  if (!found) return failure(fill("no live allocation starts at 0x{}", Hex{address}));
  return *found;
}

std::expected<void, SimError> KernelContext::check_extent(const Operand& operand, std::uint32_t byte_offset,
                                                          std::size_t bytes) const {
  // Written as two comparisons so offset + bytes is never formed and cannot wrap: size 100, offset
  // 96 and 8 bytes fail because 8 > 4.
  if (byte_offset > operand.size || bytes > operand.size - byte_offset) {
    return failure(fill("{} bytes at offset {} pass the end of tensor {} ({} bytes at 0x{})", bytes, byte_offset,
                        operand.tensor.value, operand.size, Hex{operand.address}));
  }
  return {};
}

std::expected<std::vector<std::byte>, SimError> KernelContext::read_bytes(const Operand& operand,
                                                                          std::uint32_t byte_offset,
                                                                          std::size_t count) const {
  VEK_RETURN_IF_ERROR(check_extent(operand, byte_offset, count));
  std::vector<std::byte> bytes(count);
  const std::uint32_t address = operand.address + byte_offset;
  if (auto read = machine_.read(tile, address, bytes); !read) return failure(read.error().message);
  // The data-flow check runs only after the machine read succeeds; the cast fits because the
  // extent check keeps count within the 32-bit size.
  check_(tile, address, static_cast<std::uint32_t>(count), operand.tensor);
  return bytes;
}

std::expected<std::vector<float>, SimError> KernelContext::read(const Operand& operand, ElementFormat format,
                                                                std::uint32_t byte_offset, std::size_t count) const {
  const std::size_t width = element_bytes(format);
  // Rejecting a count past the size before forming count × width keeps that product from
  // overflowing; check_extent then supplies the error message.
  if (count > operand.size) return std::unexpected(check_extent(operand, byte_offset, count).error());
  VEK_ASSIGN_OR_RETURN(auto bytes, read_bytes(operand, byte_offset, count * width));
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::byte* at = bytes.data() + i * width;
    switch (format) {
      case ElementFormat::F32:
        // F32 is copied as raw float bits, while F16 and F8 go through the numeric converters.
        std::memcpy(&values[i], at, 4);
        break;
      case ElementFormat::F16: {
        std::uint16_t bits = 0;
        std::memcpy(&bits, at, 2);
        values[i] = f16_to_float(bits);
        break;
      }
      case ElementFormat::F8:
        values[i] = f8_to_float(static_cast<std::uint8_t>(*at));
        break;
    }
  }
  return values;
}

std::expected<void, SimError> KernelContext::write_bytes(std::uint32_t byte_offset, std::span<const std::byte> bytes) {
  if (auto checked = check_extent(output, byte_offset, bytes.size()); !checked) return checked;
  // The Writer tag records which tensor and phase wrote these bytes.
  if (auto written = machine_.write(tile, output.address + byte_offset, bytes, Writer{output.tensor, command.phase});
      !written) {
    return failure(written.error().message);
  }
  return {};
}

std::expected<void, SimError> KernelContext::write(ElementFormat format, std::uint32_t byte_offset,
                                                   std::span<const float> values) {
  const std::size_t width = element_bytes(format);
  // Values are encoded into one byte buffer first, so the extent check and the machine write
  // happen once for the whole span.
  std::vector<std::byte> bytes(values.size() * width);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::byte* at = bytes.data() + i * width;
    switch (format) {
      case ElementFormat::F32:
        std::memcpy(at, &values[i], 4);
        break;
      case ElementFormat::F16: {
        const std::uint16_t bits = float_to_f16(values[i]);
        std::memcpy(at, &bits, 2);
        break;
      }
      case ElementFormat::F8:
        *at = static_cast<std::byte>(float_to_f8(values[i]));
        break;
    }
  }
  return write_bytes(byte_offset, bytes);
}

}  // namespace vek::sim::detail
