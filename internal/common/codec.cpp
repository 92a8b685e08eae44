/*
 * Converts raw bytes to and from base64, base32 and hexadecimal text. The base64 and base32
 * encoders gather a group of bytes into one integer, first byte highest, and cut it into 6-bit or
 * 5-bit digits; hexadecimal works byte by byte. The decoders run the same path backwards and
 * return an error without partial output at the first bad length, character or padding.
 */
#include "internal/common/codec.h"

#include <array>

namespace velmora::common {
namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Digits follow the 26 letters, so '2' gives 26 and '7' gives 31; '0', '1', '8', '9' and '=' give
// -1.
int b32Value(char c, bool lowerOk) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (lowerOk && c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view in) {
  std::string out;
  // Rounds up to whole groups: 4 input bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The uint8_t casts matter where char is signed: 0xff would otherwise widen to a negative
    // number and set the bits of its neighbours.
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    out += kB64[v >> 18 & 63];
    out += kB64[v >> 12 & 63];
    out += kB64[v >> 6 & 63];
    out += kB64[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kB64[v >> 18 & 63];
    out += kB64[v >> 12 & 63];
    // One leftover byte gives two digits and "==", two give three digits and "=": "f" becomes
    // "Zg==" and "fo" becomes "Zm8=".
    out += rest == 2 ? kB64[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::string Base64Encode(const Bytes& data) { return Base64Encode(AsView(data)); }

Result<std::string> Base64Decode(std::string_view in) {
  static const Error bad = Error::New("base64 invalide");
  if (in.size() % 4 != 0) return bad;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    bool last = i + 4 == in.size();
    int pad = 0;
    // Padding counts only at the end of the final group. Any other '=' reaches b64Value, gives -1
    // and is refused, as in "Zm=v".
    if (last) {
      if (in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
    }
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int d;
      if (k >= 4 - pad) {
        d = 0;
      } else {
        d = b64Value(in[i + k]);
        if (d < 0) return bad;
      }
      v = v << 6 | uint32_t(d);
    }
    out += char(v >> 16 & 0xff);
    if (pad < 2) out += char(v >> 8 & 0xff);
    if (pad < 1) out += char(v & 0xff);
  }
  return out;
}

std::string Base32Encode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); i += 5) {
    size_t n = std::min<size_t>(5, in.size() - i);
    uint64_t v = 0;
    // A short last group is filled with zero bytes, so the digits sit at the same shifts in the
    // 40-bit value whatever n is.
    for (size_t k = 0; k < 5; ++k) v = v << 8 | (k < n ? uint8_t(in[i + k]) : 0);
    // Digits needed for n bytes, rounded up from 8n/5: 1 byte needs 2, 4 bytes need 7.
    static constexpr std::array<int, 6> chars{0, 2, 4, 5, 7, 8};
    int keep = chars[n];
    for (int k = 0; k < 8; ++k) out += k < keep ? kB32[v >> (35 - 5 * k) & 31] : '=';
  }
  return out;
}

Result<std::string> Base32Decode(std::string_view in, bool lowerOk) {
  static const Error bad = Error::New("base32 invalide");
  if (in.size() % 8 != 0) return bad;
  std::string out;
  for (size_t i = 0; i < in.size(); i += 8) {
    bool last = i + 8 == in.size();
    size_t data = 8;
    if (last) {
      while (data > 0 && in[i + data - 1] == '=') --data;
    }
    size_t bytes;
    // Accepts just the digit counts that whole bytes can produce; 1, 3, 6 and a group made of '='
    // alone (0) are refused.
    switch (data) {
      case 8: bytes = 5; break;
      case 7: bytes = 4; break;
      case 5: bytes = 3; break;
      case 4: bytes = 2; break;
      case 2: bytes = 1; break;
      default: return bad;
    }
    uint64_t v = 0;
    for (size_t k = 0; k < 8; ++k) {
      int d = 0;
      if (k < data) {
        d = b32Value(in[i + k], lowerOk);
        if (d < 0) return bad;
      }
      v = v << 5 | uint64_t(d);
    }
    // The first byte sits at bits 32 to 39, so two digits (bytes = 1) yield that byte alone and
    // the filler is dropped.
    for (size_t k = 0; k < bytes; ++k) out += char(v >> (32 - 8 * k) & 0xff);
  }
  return out;
}

std::string HexEncode(std::string_view in) {
  static constexpr char h[] = "0123456789abcdef";
  std::string out;
  out.reserve(in.size() * 2);
  for (unsigned char c : in) {
    out += h[c >> 4];
    out += h[c & 15];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view in) {
  static const Error bad = Error::New("hexadécimal invalide");
  if (in.size() % 2) return bad;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(in.size() / 2);
  for (size_t i = 0; i < in.size(); i += 2) {
    int a = val(in[i]), b = val(in[i + 1]);
    if (a < 0 || b < 0) return bad;
    out += char(a << 4 | b);
  }
  return out;
}

}  // namespace velmora::common
