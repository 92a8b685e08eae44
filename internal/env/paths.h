#pragma once
// The agent's fixed machine-wide places: the data directory and the files in it. The directory
// is a fixed Windows path, never derived from the environment, mapped onto the host by the
// platform layer.
#include <filesystem>
#include <string_view>

namespace velmora::env {

inline constexpr std::string_view kDataDirPath = "C:\\ProgramData\\Velmora";

inline constexpr std::string_view kDatabaseFile = "agent.db";
inline constexpr std::string_view kKeyFile = "key.bin";
inline constexpr std::string_view kUpdatingMarker = "updating.now";
inline constexpr std::string_view kCheckUpdateMarker = "check-update.now";
inline constexpr std::string_view kDNSUnavailableMarker = "dns.unavailable";
inline constexpr std::string_view kUpdateFolder = "update";

// The data directory on this host.
std::filesystem::path DataDir();
// A file or folder directly inside the data directory.
std::filesystem::path DataFile(std::string_view name);

}  // namespace velmora::env
