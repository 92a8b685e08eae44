// Version blocks come from files a child may have written: the trailer, the decoder and the
// value queries must stay within the bytes they are given.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/platform/version_block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::platform;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)VersionBlockLength(in, size);
  (void)DecodeVersionBlock(in);
  for (auto q : {"\\VarFileInfo\\Translation", "\\StringFileInfo\\040904b0\\CompanyName",
                 "\\StringFileInfo\\040c04b0\\OriginalFilename", "\\"})
    if (auto v = VerQueryValue(in, q); v) {
      volatile char sink = 0;
      for (char c : *v) sink = sink ^ c;
    }
  return 0;
}
