/*
 * Stores each device's secret as a line of base32 text and computes parent codes from it.
 * SaveParentSecret writes the file that ParentCode later reads, and ParentCodeMain turns command
 * arguments into one ParentCode call. The device ID becomes a file name, so both functions
 * validate it before building a path.
 */
#include "tools/console-sim/parent_code.h"

#include <charconv>
#include <cstdio>

#include "internal/common/codec.h"
#include "internal/common/crypto.h"
#include "internal/common/rfc3339.h"
#include "internal/unlock/code.h"
#include "tools/console-sim/console.h"
#include "tools/console-sim/files.h"

namespace velmora::consolesim {

namespace fs = std::filesystem;
using common::Error;

namespace {
fs::path secretPath(const fs::path& dir, std::string_view id) {
  return dir / "secrets" / (std::string(id) + ".totp");
}
}  // namespace

Error SaveParentSecret(const fs::path& dir, std::string_view deviceID, std::string_view secret) {
  if (!ValidToken(deviceID)) return Error::New("appareil invalide");
  std::error_code ec;
  fs::create_directories(dir / "secrets", ec);
  if (ec) return Error::Wrap("secrets", Error::New(ec.message()));
  // Applied on each save, because a folder that already exists keeps its old mode and a new one
  // depends on the umask.
  fs::permissions(dir / "secrets", fs::perms::owner_all, ec);
  std::string text = common::Base32Encode(secret) + "\n";
  auto err = WriteFileAtomic(secretPath(dir, deviceID), text, 0600);
  common::Wipe(text);
  return err;
}

common::Result<std::string> ParentCode(const fs::path& dir, std::string_view deviceID, common::SysTime at,
                                       int64_t stepDelta) {
  if (!ValidToken(deviceID)) return Error::New("appareil invalide");
  auto text = ReadFile(secretPath(dir, deviceID), 1024);
  if (!text) return Error::Wrap("secret de l'appareil " + std::string(deviceID), text.error());
  std::string_view t = *text;
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
  auto secret = common::Base32Decode(t);
  // `t` points into this text, so the wipe has to come after decoding.
  common::Wipe(*text);
  if (!secret) return Error::New("secret de l'appareil " + std::string(deviceID) + " illisible");
  const int64_t step = unlock::stepOf(at) + stepDelta;
  // A negative step is caught before the cast, which would turn it into a huge unsigned number;
  // the empty code then becomes the error below.
  std::string code = step < 0 ? std::string() : unlock::code(*secret, uint64_t(step));
  common::Wipe(*secret);
  if (code.empty()) return Error::New("instant hors limites");
  return code;
}

// Returns 2 for bad arguments, 1 when no code can be computed and 0 once it is printed.
int ParentCodeMain(const fs::path& dir, const std::vector<std::string>& args) {
  auto usage = [] {
    std::fprintf(stderr, "usage : console-sim parent-code [--state DIR] APPAREIL [--at RFC3339] [--step ±N]\n");
    return 2;
  };
  std::string device;
  common::SysTime at = common::SystemWall().Now();
  int64_t delta = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--at" && i + 1 < args.size()) {
      auto t = common::ParseRFC3339(args[++i]);
      if (!t) return usage();
      at = *t;
    } else if (a == "--step" && i + 1 < args.size()) {
      std::string_view s = args[++i];
      // from_chars accepts a leading minus but not a plus, so "+2" is reduced to "2".
      if (!s.empty() && s.front() == '+') s.remove_prefix(1);
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), delta);
      // Trailing characters ("2x") and shifts beyond one million steps either way are refused,
      // which also keeps the later addition small.
      if (s.empty() || ec != std::errc() || p != s.data() + s.size() || delta > 1000000 || delta < -1000000)
        return usage();
    } else if (device.empty() && !a.empty() && a[0] != '-') {
      device = a;
    } else {
      return usage();
    }
  }
  if (device.empty()) return usage();
  auto code = ParentCode(dir, device, at, delta);
  if (!code) {
    std::fprintf(stderr, "erreur : %s\n", code.error().Text().c_str());
    return 1;
  }
  std::printf("%s\n", code->c_str());
  return 0;
}

}  // namespace velmora::consolesim
