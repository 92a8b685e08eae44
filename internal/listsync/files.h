#pragma once
// File steps of a bundle download that must reach the disk before the switch: a file written
// and flushed, a folder's entries flushed, a streaming SHA-256.
#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/common/error.h"
#include "internal/common/result.h"

namespace velmora::listsync {

// A file opened for writing (created or truncated, mode 0644), closed on destruction.
class OutFile {
 public:
  static common::Result<OutFile> Create(const std::filesystem::path& p);
  OutFile(OutFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  OutFile& operator=(OutFile&&) = delete;
  ~OutFile();
  common::Error Write(std::string_view data);
  // Flushes the contents to the disk and closes; any failure is returned.
  common::Error SyncClose();

 private:
  explicit OutFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Flushes a folder's entries (new names, renames) to the disk.
common::Error SyncDir(const std::filesystem::path& dir);

// Writes data to p + ".tmp", flushes it, renames it over p and flushes the folder.
common::Error WriteAtomic(const std::filesystem::path& p, std::string_view data);

class Sha256 {
 public:
  Sha256();
  void Update(std::string_view data);
  std::string HexDigest();  // lower case; once

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

// Reads the file in pieces; the function gets each piece, an error from it stops the read.
common::Error ReadPieces(const std::filesystem::path& p,
                         const std::function<common::Error(std::string_view)>& piece);

}  // namespace velmora::listsync
