#pragma once
// Builds ".vll" files: used by the list tool, the tests, the benchmarks and the console simulator.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "internal/common/error.h"

namespace velmora::lists {

// Normalises each name, hashes it, sorts and de-duplicates, then writes the file (through a
// temporary file and a rename, so a reader never maps a half-written list). Empty names are skipped.
common::Error WriteVll(std::span<const std::string> names, const std::filesystem::path& path);

// Same from hashes already computed (sorted and de-duplicated here).
common::Error WriteVllHashes(std::vector<uint64_t> hashes, const std::filesystem::path& path);

}  // namespace velmora::lists
