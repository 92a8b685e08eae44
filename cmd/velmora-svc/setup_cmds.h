#pragma once
// Bodies of the setup and removal commands of velmora-svc. Each returns the error to report
// (on standard error as "erreur : <text>" for install, configure, uninstall and cleanup; alone
// on standard output for uninstall-auth and accounts), or no error.
#include <ostream>
#include <string>
#include <vector>

#include "internal/common/error.h"

namespace velmora::svc {

struct CleanupOptions {
  bool uninstall = false;  // also tell the console
  bool purge = false;      // also delete the data directory
};

common::Error InstallCommand();
common::Error ConfigureCommand();
common::Error UninstallCommand();
common::Error CleanupCommand(const CleanupOptions& opts);
// args: the parent's code.
common::Error UninstallAuthCommand(const std::vector<std::string>& args, std::ostream& out);
// args: "list", "demote" NOM or "create-admin" NOM.
common::Error AccountsCommand(const std::vector<std::string>& args, std::ostream& out);

}  // namespace velmora::svc
