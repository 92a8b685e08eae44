#pragma once
// The crash log: when the process dies of a fatal fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT) a short report (signal, process, time, stack) goes to standard error and to the
// crash log file, then the signal is raised again with its default action so the process still
// dies the way it would have.
#include <filesystem>

#include "internal/common/error.h"

namespace velmora::logfile {

// Opens path for appending (created if missing) and installs the fault handlers. The handlers
// are installed even when the file cannot be opened: the report then goes to standard error
// only, and the open error is returned for the caller to log. Calling it again replaces the
// file.
common::Error InstallCrashLog(const std::filesystem::path& path);

}  // namespace velmora::logfile
