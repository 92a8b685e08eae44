/*
 * Stores version information at the end of an ordinary file: a block of translations and strings,
 * then its length and a magic, so a reader starts from the file's last bytes.
 * GetFileVersionInfoSize and GetFileVersionInfo locate the block through openBlock, and
 * VerQueryValue searches the bytes they return without decoding them all. WriteFileVersionInfo
 * replaces an earlier block or appends the first one. The encoder, the decoder and VerQueryValue
 * each spell out the same layout and must change together.
 */
#include "internal/platform/version_block.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "internal/platform/root.h"

namespace velmora::platform {

using common::Error;
using common::Result;

const Error kErrNoVersionResource =
    Error::New("Le type de ressource spécifié est introuvable dans le fichier image.");

namespace {

constexpr std::string_view kTrailerMagic = "VLMVINFO";
constexpr std::string_view kBlockMagic = "VSVI";
// Four bytes of length and eight of magic: 12 bytes.
constexpr size_t kTrailer = 4 + kTrailerMagic.size();

// Low byte first, as Cursor::u16 reads it: 0x0409 is written as 09 04.
void putU16(std::string& out, uint16_t v) {
  out.push_back(char(v & 0xff));
  out.push_back(char(v >> 8));
}

// A reader that never goes past its end.
struct Cursor {
  std::string_view s;
  // Never passes s.size(), so the subtractions below cannot wrap around.
  size_t at = 0;
  // Once false it stays false. A failed read returns zero or an empty view and does not move, so
  // callers may read several fields and test ok once.
  bool ok = true;
  uint16_t u16() {
    if (s.size() - at < 2) return ok = false, 0;
    uint16_t v = uint16_t(uint8_t(s[at]) | uint16_t(uint8_t(s[at + 1])) << 8);
    at += 2;
    return v;
  }
  uint8_t u8() {
    if (s.size() - at < 1) return ok = false, 0;
    return uint8_t(s[at++]);
  }
  // Returns a view into s, not a copy.
  std::string_view bytes(size_t n) {
    if (s.size() - at < n) return ok = false, std::string_view();
    auto v = s.substr(at, n);
    at += n;
    return v;
  }
};

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Leaves the file open in f, so the caller reads the block from the same file that was measured,
// even if the path is replaced meanwhile.
Result<uint32_t> openBlock(std::string_view windowsPath, Fd& f, uint64_t& fileSize) {
  auto host = HostPath(windowsPath);
  if (host.empty()) return kErrNoVersionResource;
  f.fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return Error::New(std::string("GetFileVersionInfoSize : ") + std::strerror(errno));
  struct stat st {};
  // A folder, or a file shorter than the trailer, counts as having no version rather than as a
  // failure to read.
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < off_t(kTrailer)) return kErrNoVersionResource;
  fileSize = uint64_t(st.st_size);
  char tail[kTrailer];
  if (::pread(f.fd, tail, kTrailer, st.st_size - off_t(kTrailer)) != ssize_t(kTrailer)) return kErrNoVersionResource;
  uint32_t len = VersionBlockLength(std::string_view(tail, kTrailer), fileSize);
  if (len == 0) return kErrNoVersionResource;
  return len;
}

}  // namespace

// An empty result means the information does not fit; a valid block is never empty, as it starts
// with the magic.
std::string EncodeVersionBlock(const VersionInfo& info) {
  if (info.translations.size() > 0xffff || info.strings.size() > 0xffff) return {};
  std::string out(kBlockMagic);
  putU16(out, uint16_t(info.translations.size()));
  for (auto [lang, cp] : info.translations) {
    putU16(out, lang);
    putU16(out, cp);
  }
  putU16(out, uint16_t(info.strings.size()));
  for (const auto& [k, v] : info.strings) {
    // A key's length is stored in one byte and a value's in two, hence the limits of 255 and
    // 65535.
    if (k.size() > 0xff || v.size() > 0xffff) return {};
    out.push_back(char(k.size()));
    out += k;
    putU16(out, uint16_t(v.size()));
    out += v;
  }
  if (out.size() > kMaxVersionBlock) return {};
  return out;
}

Result<VersionInfo> DecodeVersionBlock(std::string_view block) {
  Cursor c{block};
  if (c.bytes(kBlockMagic.size()) != kBlockMagic) return kErrNoVersionResource;
  VersionInfo info;
  uint16_t n = c.u16();
  // Testing c.ok ends the loop at the first short read, so a false count of 65535 in a tiny block
  // costs nothing.
  for (uint16_t i = 0; c.ok && i < n; ++i) {
    uint16_t lang = c.u16(), cp = c.u16();
    if (c.ok) info.translations.emplace_back(lang, cp);
  }
  n = c.u16();
  for (uint16_t i = 0; c.ok && i < n; ++i) {
    // The inner call reads the length and moves the cursor before bytes takes that many.
    auto k = c.bytes(c.u8());
    auto v = c.bytes(c.u16());
    if (c.ok) info.strings.emplace_back(std::string(k), std::string(v));
  }
  if (!c.ok) return kErrNoVersionResource;
  return info;
}

// Returns 0 for no usable block. The tail may be longer than the trailer, as only its last 12
// bytes count.
uint32_t VersionBlockLength(std::string_view tail, uint64_t fileSize) {
  if (tail.size() < kTrailer || fileSize < kTrailer) return 0;
  tail = tail.substr(tail.size() - kTrailer);
  if (tail.substr(4) != kTrailerMagic) return 0;
  uint32_t len = uint32_t(uint8_t(tail[0])) | uint32_t(uint8_t(tail[1])) << 8 | uint32_t(uint8_t(tail[2])) << 16 |
                 uint32_t(uint8_t(tail[3])) << 24;
  // The length comes from the file, so it is bounded before use: in a file of 1000 bytes the block
  // can have at most 988.
  if (len < kBlockMagic.size() || len > kMaxVersionBlock || len > fileSize - kTrailer) return 0;
  return len;
}

Result<uint32_t> GetFileVersionInfoSize(std::string_view windowsPath) {
  Fd f;
  uint64_t size = 0;
  return openBlock(windowsPath, f, size);
}

Error GetFileVersionInfo(std::string_view windowsPath, uint32_t size, std::string* data) {
  if (!data) return kErrNoVersionResource;
  Fd f;
  uint64_t fileSize = 0;
  auto len = openBlock(windowsPath, f, fileSize);
  if (!len) return len.error();
  // The file may have changed since the size was asked: never read more than the caller's size.
  if (*len > size) return Error::New("La zone de données passée à un appel système est insuffisante.");
  data->resize(*len);
  // The block ends where the trailer starts: with 1000 bytes and a block of 88, it begins at 1000
  // - 12 - 88 = 900.
  off_t at = off_t(fileSize - kTrailer - *len);
  if (::pread(f.fd, data->data(), *len, at) != ssize_t(*len)) {
    data->clear();
    return kErrNoVersionResource;
  }
  return {};
}

// The result points into block, which must outlive it.
Result<std::string_view> VerQueryValue(std::string_view block, std::string_view sub) {
  Cursor c{block};
  if (c.bytes(kBlockMagic.size()) != kBlockMagic) return kErrNoVersionResource;
  uint16_t n = c.u16();
  // Taken even when a string is wanted, because the strings start right after it. Each pair is 4
  // bytes, so two translations give 8.
  std::string_view translations = c.bytes(size_t(n) * 4);
  if (!c.ok) return kErrNoVersionResource;
  if (equalFold(sub, "\\VarFileInfo\\Translation")) {
    if (n == 0) return kErrNoVersionResource;
    return translations;
  }
  constexpr std::string_view kStrings = "\\StringFileInfo\\";
  if (sub.size() <= kStrings.size() || !equalFold(sub.substr(0, kStrings.size()), kStrings))
    return kErrNoVersionResource;
  // All that follows the prefix is the key, with no language part split off.
  std::string_view key = sub.substr(kStrings.size());
  n = c.u16();
  for (uint16_t i = 0; c.ok && i < n; ++i) {
    auto k = c.bytes(c.u8());
    auto v = c.bytes(c.u16());
    // With duplicate keys the first one wins.
    if (c.ok && equalFold(k, key)) return v;
  }
  return kErrNoVersionResource;
}

Error WriteFileVersionInfo(std::string_view windowsPath, const VersionInfo& info) {
  std::string block = EncodeVersionBlock(info);
  if (block.empty()) return Error::New("bloc de version trop grand");
  auto host = HostPath(windowsPath);
  if (host.empty()) return Error::New("chemin invalide");
  Fd f;
  f.fd = ::open(host.c_str(), O_RDWR | O_CLOEXEC);
  if (f.fd < 0) return Error::New(std::string(host.string()) + " : " + std::strerror(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return Error::New("pas un fichier ordinaire");
  uint64_t size = uint64_t(st.st_size);
  // Looks for an earlier block so that the new one replaces it: with 1000 bytes and an old block
  // of 88, size falls to 900. Otherwise the whole file is kept as content.
  if (size >= kTrailer) {
    char tail[kTrailer];
    if (::pread(f.fd, tail, kTrailer, off_t(size - kTrailer)) == ssize_t(kTrailer))
      if (uint32_t len = VersionBlockLength(std::string_view(tail, kTrailer), size)) size -= kTrailer + len;
  }
  uint32_t len = uint32_t(block.size());
  // The length goes in low byte first, as VersionBlockLength reads it: 300 becomes 2C 01 00 00. It
  // was taken before the loop, since these pushes make the block grow.
  for (int i = 0; i < 4; ++i) block.push_back(char((len >> (8 * i)) & 0xff));
  block += kTrailerMagic;
  // Cutting first matters when the new block is shorter: old bytes left behind it would keep the
  // new trailer from being the end of the file.
  if (::ftruncate(f.fd, off_t(size)) != 0 ||
      ::pwrite(f.fd, block.data(), block.size(), off_t(size)) != ssize_t(block.size()))
    return Error::New(std::string("écriture du bloc de version : ") + std::strerror(errno));
  return {};
}

}  // namespace velmora::platform
