#pragma once
// Whole-file reads and atomic writes for the console's state folder.
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/common/result.h"

namespace velmora::consolesim {

// Reads a file of at most maxSize bytes.
common::Result<std::string> ReadFile(const std::filesystem::path& p, size_t maxSize = 16u << 20);
// Writes to a temporary file beside p, then renames it over p.
common::Error WriteFileAtomic(const std::filesystem::path& p, std::string_view data, unsigned mode = 0600);
// Creates p only when it does not exist; false (no error) when it did.
common::Result<bool> CreateExclusive(const std::filesystem::path& p, std::string_view data,
                                     unsigned mode = 0600);
// Appends one line (a "\n" is added).
common::Error AppendLine(const std::filesystem::path& p, std::string_view line);

}  // namespace velmora::consolesim
