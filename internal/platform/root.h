#pragma once
// The machine model's root folder and the mapping of Windows drive paths onto it.
// Everything the model keeps (registry, accounts, sessions, pipes, drive C:) lives under the
// root, so a test or a demo makes a machine in a temporary folder and several machines can
// run side by side.
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::platform {

// $VELMORA_ROOT, or /var/lib/velmora-machine when unset or empty.
std::filesystem::path Root();

// "C:\ProgramData\Velmora" -> $ROOT/drive_c/ProgramData/Velmora (drive letter lower-cased,
// backslashes become slashes). A path without a drive letter is returned with its separators
// turned to slashes. ".." components are refused by returning an empty path, so a Windows
// path can never point outside its drive folder.
std::filesystem::path HostPath(std::string_view windowsPath);

// The reverse: a host path under $ROOT/drive_x maps to "X:\..."; any other path is returned
// as it is.
std::string WindowsPath(const std::filesystem::path& hostPath);

}  // namespace velmora::platform
