#pragma once
// The signed manifest of a list bundle: which list and keyword files make up the bundle, with
// their sizes and SHA-256 digests. The console signs the manifest's bytes with the list key; the
// service checks the signature before it reads a single member.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "internal/common/json.h"
#include "internal/common/result.h"

namespace velmora::listsync {

inline const common::Error kErrBadSignature = common::Error::New("manifeste : signature invalide");

// Largest file a bundle may hold (256 MiB).
constexpr int64_t kMaxFileSize = 268435456;

struct ManifestFile {
  std::string name;    // "x.vll" or "alertes/x.txt"
  std::string sha256;  // lower-case hexadecimal
  int64_t count = 0;   // entries; carried along, never compared
  int64_t size = 0;    // bytes
};

struct Manifest {
  std::string generatedAt;  // bundles are ordered by comparing these texts byte by byte
  std::vector<ManifestFile> files;
};

common::Error Decode(const common::Json& j, ManifestFile& f);
common::Error Decode(const common::Json& j, Manifest& m);
// The manifest as plain JSON (what a bundle folder keeps beside its files).
std::string EncodeManifest(const Manifest& m);
common::Result<Manifest> ParseManifest(std::string_view text);

// The body of "manifest.json": the payload text (base64 of the manifest) and its signature.
struct Signed {
  std::string payload;
  std::string sig;
};
// A JSON object with "payload" and "sig" texts; anything else is kErrBadSignature.
common::Result<Signed> ParseSigned(std::string_view body);

// Checks the Ed25519 signature of the decoded payload with the 32-byte key, then decodes the
// manifest. Any failure before the decoding is kErrBadSignature; a decoding failure is
// returned as "manifeste : <cause>".
common::Result<Manifest> VerifyManifest(std::string_view payload, std::string_view sig, std::string_view publicKey);

// Whether a member may be written into a bundle folder: "<code>.vll" or "alertes/<code>.txt"
// with a code of 1 to 40 characters out of a-z, 0-9 and "_". Nothing else can name a path.
bool ValidFileName(std::string_view name);
// A name, a size from 0 to kMaxFileSize and 64 characters of digest.
bool ValidEntry(const ManifestFile& f);

}  // namespace velmora::listsync
