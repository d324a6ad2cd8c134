// The entry point of a fuzz target built without libFuzzer: runs every file named on the command
// line, and every regular file inside each directory named, through LLVMFuzzerTestOneInput once,
// in sorted order. A target reports a violated promise by aborting, so reaching the end means
// every input passed. Exits 2 when an argument cannot be read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// The files an argument names: itself, or a directory's regular files in sorted order.
bool collect(const fs::path& argument, std::vector<fs::path>& files) {
  std::error_code error;
  if (fs::is_regular_file(argument, error)) {
    files.push_back(argument);
    return true;
  }
  if (!fs::is_directory(argument, error)) return false;
  std::vector<fs::path> found;
  for (const fs::directory_entry& entry : fs::directory_iterator(argument, error)) {
    if (entry.is_regular_file(error)) found.push_back(entry.path());
  }
  if (error) return false;
  std::ranges::sort(found);
  files.insert(files.end(), found.begin(), found.end());
  return true;
}

bool replay(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " FILE_OR_DIRECTORY...\n";
    return 2;
  }
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    if (!collect(argv[i], files)) {
      std::cerr << "cannot read " << argv[i] << '\n';
      return 2;
    }
  }
  for (const fs::path& file : files) {
    if (!replay(file)) {
      std::cerr << "cannot read " << file.string() << '\n';
      return 2;
    }
  }
  std::cout << "replayed " << files.size() << " inputs\n";
  return 0;
}
