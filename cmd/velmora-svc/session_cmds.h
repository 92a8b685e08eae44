#pragma once
// Bodies of the session commands of velmora-svc: `sessions`, `lock [id]` and `locksession`.
// Each returns the error to print as "erreur : <text>" (exit code 1), or no error.
#include <ostream>
#include <string>
#include <vector>

#include "internal/common/error.h"

namespace velmora::svc {

common::Error SessionsCommand(std::ostream& out);
common::Error LockCommand(const std::vector<std::string>& args);
common::Error LockSessionCommand();

}  // namespace velmora::svc
