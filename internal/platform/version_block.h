#pragma once
// File version resources of the machine model. A Windows executable carries its version
// resource inside the file; here a block is appended to the file's end, so that copying or
// renaming the file keeps it, as it does on Windows:
//
//   ... file bytes ... | block | u32 LE block length | "VLMVINFO"
//   block = "VSVI" | u16 count | count x (u16 language, u16 code page)
//                  | u16 count | count x (u8 key length, key, u16 value length, value)
//
// String keys are "<translation>\<name>" ("040c04b0\CompanyName"), values UTF-8. A child can
// run any file, so every read is bounded (1 MiB at most) and bounds-checked.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/result.h"

namespace velmora::platform {

inline constexpr size_t kMaxVersionBlock = 1048576;

// ERROR_RESOURCE_TYPE_NOT_FOUND: the file has no version resource, or not that value.
extern const common::Error kErrNoVersionResource;

struct VersionInfo {
  std::vector<std::pair<uint16_t, uint16_t>> translations;  // (language, code page)
  std::vector<std::pair<std::string, std::string>> strings;  // key, value
};

// The block's bytes for info; empty when a key or value is too long for the format.
std::string EncodeVersionBlock(const VersionInfo& info);
// The block read back; kErrNoVersionResource when malformed.
common::Result<VersionInfo> DecodeVersionBlock(std::string_view block);
// The length of the block at the end of a file's last bytes (tail = at least the last 12
// bytes), or 0 when there is none or its length is out of bounds for fileSize.
uint32_t VersionBlockLength(std::string_view tail, uint64_t fileSize);

// GetFileVersionInfoSizeW: the block's size (0 and an error when none).
common::Result<uint32_t> GetFileVersionInfoSize(std::string_view windowsPath);
// GetFileVersionInfoW: the block into *data (size bytes, as returned by the size call).
common::Error GetFileVersionInfo(std::string_view windowsPath, uint32_t size, std::string* data);
// VerQueryValueW over a block: "\VarFileInfo\Translation" gives the translations as bytes,
// "\StringFileInfo\<translation>\<name>" the string (keys compared without regard to case).
// The view points into block.
common::Result<std::string_view> VerQueryValue(std::string_view block, std::string_view subBlock);

// Writes info as the file's block, replacing the one it had.
common::Error WriteFileVersionInfo(std::string_view windowsPath, const VersionInfo& info);

}  // namespace velmora::platform
