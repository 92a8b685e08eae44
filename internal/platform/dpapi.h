#pragma once
// The data-protection call: a blob made by Protect opens only for the account that made it.
// On the machine model, AES-256-GCM under a per-account secret kept in a root-only file of the
// model ($ROOT/model/dpapi/<uid>.secret); the blob names the account, and that name is bound
// into the authenticated data so a blob cannot be re-labelled for another account.
#include <string>
#include <string_view>

#include "internal/common/result.h"

namespace velmora::platform {

// For the calling account (the process's effective uid).
common::Result<std::string> Protect(std::string_view data);
common::Result<std::string> Unprotect(std::string_view blob);

// For an explicit account uid (the model's own use and tests).
common::Result<std::string> ProtectFor(unsigned uid, std::string_view data);
common::Result<std::string> UnprotectFor(unsigned uid, std::string_view blob);

}  // namespace velmora::platform
