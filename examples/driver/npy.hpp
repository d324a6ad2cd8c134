// Reading NumPy's `.npy` files of float32 values, for `vek-driver compile --input NAME=FILE.npy`.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace vek::driver {

struct NpyArray {
  std::vector<std::size_t> shape;  // [] for a scalar
  std::vector<float> values;       // row-major
};

// The array `bytes` hold: format version 1, 2 or 3, little-endian float32 ('<f4'), in C order.
// Fails with a message saying what is wrong: "not a .npy file" (no magic, truncated header), "the
// header ... is not understood", "holds <descr> values; only little-endian float32 ('<f4') is read",
// "is in Fortran order", or "holds N bytes of data, its shape [..] needs M".
[[nodiscard]] std::expected<NpyArray, std::string> parse_npy(std::span<const std::byte> bytes);

// The array in the file at `path`: `parse_npy`'s failures, prefixed with the path, or "cannot read
// {path}".
[[nodiscard]] std::expected<NpyArray, std::string> read_npy(const std::filesystem::path& path);

}  // namespace vek::driver
