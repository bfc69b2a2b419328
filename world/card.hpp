#pragma once
// A new SD card for a run that brings none: a FAT16 volume over the whole image (no partition
// table) with an empty "/LOG", made the same way on every run so that runs repeat byte for byte.
#include <cstdint>
#include <filesystem>

namespace world {

inline constexpr std::uint64_t kBlankCardBytes = 32ull * 1024 * 1024;

// Creates (or replaces) the image at `path`. Throws std::runtime_error when it cannot.
void makeBlankCard(const std::filesystem::path &path, std::uint64_t bytes = kBlankCardBytes);

}  // namespace world
