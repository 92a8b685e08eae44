#pragma once
// The registry, as the agent uses it: HKEY_LOCAL_MACHINE, HKEY_USERS and HKEY_CURRENT_USER
// (= HKEY_USERS\<SID of the calling account>), the 64-bit view and the 32-bit view (where
// SOFTWARE is redirected to SOFTWARE\WOW6432Node), keys with a default value (name "") and
// typed values. Key paths use backslashes ("SOFTWARE\Velmora") and, as on Windows, compare
// without regard to case while keeping the case they were created with.
//
// On the machine model the registry is one SQLite file under the root, safe for several
// processes at once; a Windows implementation would sit on the Reg* calls one for one.
// Root opens the file directly; every other account goes through the model's broker, which
// applies Windows' default key security: HKLM read by all and written by Administrators and
// LocalSystem, HKEY_USERS\<SID> read and written by that account (and Administrators and
// LocalSystem); refusals are kErrAccessDenied (accounts.h). HKEY_CURRENT_USER of a uid unknown
// to the model is an error.
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/result.h"

namespace velmora::platform {

enum class Hive { LocalMachine, Users, CurrentUser };
enum class View { Reg64, Reg32 };

// Windows value type codes.
enum class ValueType : uint32_t {
  String = 1,
  ExpandString = 2,
  Binary = 3,
  Dword = 4,
  MultiString = 7,
  Qword = 11
};

struct RegValue {
  ValueType type = ValueType::String;
  std::string str;                 // String, ExpandString
  uint32_t dword = 0;              // Dword
  uint64_t qword = 0;              // Qword
  std::vector<std::string> multi;  // MultiString
  std::string binary;              // Binary (raw bytes)

  static RegValue String(std::string s) {
    RegValue v;
    v.type = ValueType::String;
    v.str = std::move(s);
    return v;
  }
  static RegValue Dword(uint32_t d) {
    RegValue v;
    v.type = ValueType::Dword;
    v.dword = d;
    return v;
  }
  static RegValue Qword(uint64_t q) {
    RegValue v;
    v.type = ValueType::Qword;
    v.qword = q;
    return v;
  }
  static RegValue Multi(std::vector<std::string> m) {
    RegValue v;
    v.type = ValueType::MultiString;
    v.multi = std::move(m);
    return v;
  }
  static RegValue Binary(std::string b) {
    RegValue v;
    v.type = ValueType::Binary;
    v.binary = std::move(b);
    return v;
  }
};

// Fixed errors, compared with Error::Is.
// A key or value that does not exist (ERROR_FILE_NOT_FOUND).
extern const common::Error kErrRegNotFound;
// Deleting a key that still has sub-keys (ERROR_ACCESS_DENIED on Windows for RegDeleteKey).
extern const common::Error kErrRegHasSubkeys;
// A value read with the wrong type accessor (e.g. GetString on a DWORD).
extern const common::Error kErrRegWrongType;

class Registry {
 public:
  virtual ~Registry() = default;

  // Creates the key and its missing parents; no error when it exists.
  virtual common::Error CreateKey(Hive hive, std::string_view path, View view = View::Reg64) = 0;
  virtual bool KeyExists(Hive hive, std::string_view path, View view = View::Reg64) = 0;
  // kErrRegNotFound when the key or the value is missing.
  virtual common::Result<RegValue> GetValue(Hive hive, std::string_view path, std::string_view name,
                                            View view = View::Reg64) = 0;
  // Creates the key when missing.
  virtual common::Error SetValue(Hive hive, std::string_view path, std::string_view name,
                                 const RegValue& value, View view = View::Reg64) = 0;
  // kErrRegNotFound when missing.
  virtual common::Error DeleteValue(Hive hive, std::string_view path, std::string_view name,
                                    View view = View::Reg64) = 0;
  // Deletes one key with its values; kErrRegHasSubkeys when it has sub-keys, kErrRegNotFound
  // when missing.
  virtual common::Error DeleteKey(Hive hive, std::string_view path, View view = View::Reg64) = 0;
  // Deletes a key with everything below it; kErrRegNotFound when missing.
  virtual common::Error DeleteTree(Hive hive, std::string_view path, View view = View::Reg64) = 0;
  // Names of the direct sub-keys and of the values, in creation order.
  virtual common::Result<std::vector<std::string>> SubKeys(Hive hive, std::string_view path,
                                                           View view = View::Reg64) = 0;
  virtual common::Result<std::vector<std::string>> ValueNames(Hive hive, std::string_view path,
                                                              View view = View::Reg64) = 0;
  // Change notification on a key's subtree: a counter that grows with every change to the key,
  // its values or anything below it (0 when nothing was ever written there).
  virtual common::Result<uint64_t> ChangeCounter(Hive hive, std::string_view path,
                                                 View view = View::Reg64) = 0;
  // Waits until the subtree's counter differs from `seen`, the timeout passes or stop is
  // requested; returns the current counter.
  virtual common::Result<uint64_t> WaitChange(Hive hive, std::string_view path, uint64_t seen,
                                              std::chrono::milliseconds timeout, std::stop_token stop,
                                              View view = View::Reg64) = 0;

  // Typed conveniences over GetValue/SetValue.
  common::Result<std::string> GetString(Hive hive, std::string_view path, std::string_view name,
                                        View view = View::Reg64);
  common::Result<uint32_t> GetDword(Hive hive, std::string_view path, std::string_view name,
                                    View view = View::Reg64);
  common::Error SetString(Hive hive, std::string_view path, std::string_view name, std::string_view value,
                          View view = View::Reg64);
  common::Error SetDword(Hive hive, std::string_view path, std::string_view name, uint32_t value,
                         View view = View::Reg64);
};

// The machine's registry ($VELMORA_ROOT/registry.db), opened once per process and shared.
common::Result<std::shared_ptr<Registry>> OpenRegistry();

}  // namespace velmora::platform
