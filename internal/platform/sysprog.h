#pragma once
// The Windows programs the agent starts: "netsh" (the Wi-Fi scan) and "msiexec.exe" (the
// installer, for removal and updates). On the model each call runs a real stand-in process
// that records the call in the model, one line per start ("velmora-machine programs"), and
// answers as the model is set ("velmora-machine wifi ..."): netsh prints the set text and
// exits 0, or prints the WLAN service's error and exits 1 (the default: no Wi-Fi), or never
// ends; msiexec.exe only records its call (what a removal does is another matter).
#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "internal/common/result.h"

namespace velmora::platform {

struct ProgramOutput {
  std::string output;  // standard output and error together, as written
  int exitCode = 0;
  bool timedOut = false;  // ended by the limit (or the stop token)
};

// Runs the program with no window and waits for it at most `limit`; a program still running
// then is ended, and what it wrote so far is returned. Output beyond 1 MiB is dropped.
common::Result<ProgramOutput> RunProgram(std::string_view name, const std::vector<std::string>& args,
                                         std::chrono::milliseconds limit, std::stop_token stop = {});
// Starts the program detached, in a new process group, and does not wait for it.
common::Error StartDetachedProgram(std::string_view name, const std::vector<std::string>& args);

// The model's side, for velmora-machine (root only).
enum class WifiMode { Off, Set, Hang };
common::Error SetWifi(WifiMode mode, std::string_view output = {});
// The recorded starts, oldest first: "RFC3339 PROGRAM ARG...".
common::Result<std::vector<std::string>> ProgramCalls();
std::filesystem::path ProgramsDir();

// What the model's netsh prints when the WLAN service is not running.
inline constexpr std::string_view kWlanServiceOff =
    "Le service de configuration automatique WLAN (wlansvc) n'est pas en cours d'exécution.\n";

}  // namespace velmora::platform
