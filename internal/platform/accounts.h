#pragma once
// Local accounts of the machine model. Each account has a SID, a name (unique without regard
// to case), an optional Linux uid that runs its processes and identifies it as a pipe
// caller, an enabled flag, a full name and its membership of the Administrators group.
// LocalSystem (S-1-5-18) is uid 0 and is not a user account: the lookups by uid and SID
// know it, the list does not.
//
// New user accounts get S-1-5-21-<a>-<b>-<c>-<rid>, the three numbers drawn once when the
// model is made and the relative ids counting from 1001. The built-in Administrator (500),
// Guest (501), DefaultAccount (503) and WDAGUtilityAccount (504) exist from the start,
// disabled, with no uid. Only root may change accounts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/result.h"

namespace velmora::platform {

inline constexpr std::string_view kLocalSystemSid = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";

struct Account {
  std::string name;
  std::string sid;
  std::optional<uint32_t> uid;
  bool enabled = true;
  std::string fullName;
  bool admin = false;  // member of Administrators
};

extern const common::Error kErrAccountNotFound;
extern const common::Error kErrAccountExists;
extern const common::Error kErrAccessDenied;  // the caller's account may not do this

// User accounts in creation order (built-in ones first).
common::Result<std::vector<Account>> ListAccounts();
common::Result<Account> AccountByUid(uint32_t uid);
common::Result<Account> AccountBySid(std::string_view sid);
common::Result<Account> AccountByName(std::string_view name);
// The account of the calling process (its effective uid).
common::Result<Account> CallerAccount();
// SIDs of the Administrators group's members, in creation order.
common::Result<std::vector<std::string>> AdministratorsMembers();

// Adds an enabled account; uid must not belong to another account. Returns it with its SID.
common::Result<Account> AddAccount(std::string_view name, std::optional<uint32_t> uid, bool admin,
                                   std::string_view fullName = "");
common::Error SetAdmin(std::string_view name, bool admin);
common::Error SetEnabled(std::string_view name, bool enabled);

// "S-1-5-21-a-b-c", the machine's own part of its account SIDs.
common::Result<std::string> MachineSidPrefix();

}  // namespace velmora::platform
