/*
 * Reads, writes and checks the manifest of a list bundle. ParseSigned splits a body into payload
 * and signature, and VerifyManifest checks the signature over the decoded bytes before
 * ParseManifest looks at them. Entries are not validated on the way: a manifest with an unusable
 * file name still parses, so ValidEntry has to be asked for each entry before its name is used as
 * a path.
 */
#include "internal/listsync/manifest.h"

#include "internal/common/codec.h"
#include "internal/common/crypto.h"

namespace velmora::listsync {

using common::Error;
using common::Json;
using common::Result;

Error Decode(const Json& j, ManifestFile& f) {
  common::ObjReader r(j);
  r.Get("name", f.name).Get("sha256", f.sha256).Get("count", f.count).Get("size", f.size);
  return r.err();
}

Error Decode(const Json& j, Manifest& m) {
  common::ObjReader r(j);
  r.Get("generated_at", m.generatedAt).Get("files", m.files);
  return r.err();
}

std::string EncodeManifest(const Manifest& m) {
  common::OJson files = common::OJson::array();
  for (const auto& f : m.files) {
    common::OJson e;
    e["name"] = f.name;
    e["sha256"] = f.sha256;
    e["count"] = f.count;
    e["size"] = f.size;
    files.push_back(std::move(e));
  }
  common::OJson j;
  j["generated_at"] = m.generatedAt;
  j["files"] = std::move(files);
  return common::DumpJson(j);
}

Result<Manifest> ParseManifest(std::string_view text) {
  auto j = common::ParseJson(text);
  if (!j) return j.error();
  if (!j->is_object()) return common::JsonTypeError("");
  Manifest m;
  if (auto err = Decode(*j, m)) return err;
  return m;
}

Result<Signed> ParseSigned(std::string_view body) {
  auto j = common::ParseJson(body);
  if (!j || !j->is_object()) return kErrBadSignature;
  Signed s;
  common::ObjReader r(*j);
  r.Get("payload", s.payload).Get("sig", s.sig);
  if (r.err()) return kErrBadSignature;
  return s;
}

Result<Manifest> VerifyManifest(std::string_view payload, std::string_view sig, std::string_view publicKey) {
  auto raw = common::Base64Decode(payload);
  auto rawSig = common::Base64Decode(sig);
  // The order matters: the decoded values are read only once both are known to exist, and
  // Ed25519Verify is reached only with a key and a signature of the expected sizes.
  if (!raw || !rawSig || rawSig->size() != common::kEd25519SignatureSize ||
      publicKey.size() != common::kEd25519PublicSize || !common::Ed25519Verify(publicKey, *raw, *rawSig)) {
    return kErrBadSignature;
  }
  auto m = ParseManifest(*raw);
  if (!m) return Error::Wrap("manifeste", m.error());
  return m;
}

bool ValidFileName(std::string_view name) {
  std::string_view code = name;
  std::string_view ext = ".vll";
  // The folder is cut off first because the character test below refuses "/". "alertes/x.txt"
  // leaves the code "x", while "alertes/x.vll" fails on its extension.
  if (code.starts_with("alertes/")) {
    code.remove_prefix(8);
    ext = ".txt";
  }
  if (!code.ends_with(ext)) return false;
  // Both extensions are 4 characters long, so one number serves for either. A bare ".vll" leaves
  // an empty code, refused next.
  code.remove_suffix(4);
  if (code.empty() || code.size() > 40) return false;
  for (char c : code) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

bool ValidEntry(const ManifestFile& f) {
  return ValidFileName(f.name) && f.size >= 0 && f.size <= kMaxFileSize && f.sha256.size() == 64;
}

}  // namespace velmora::listsync
