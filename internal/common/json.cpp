/*
 * Parses and prints JSON without exceptions for bad text, and prepares ObjReader for objects, null
 * or a wrong type.
 */
#include "internal/common/json.h"

namespace velmora::common {

Result<Json> ParseJson(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error::New("JSON invalide");
  return j;
}

// Here -1 means no indentation and false keeps non-ASCII characters unescaped; replace substitutes
// invalid UTF-8 where the default handler would throw.
std::string DumpJson(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string DumpJson(const OJson& j) { return j.dump(-1, ' ', false, OJson::error_handler_t::replace); }

Error JsonTypeError(std::string_view key) {
  if (key.empty()) return Error::New("JSON : type inattendu");
  return Error::New("JSON : type inattendu pour \"" + std::string(key) + "\"");
}

ObjReader::ObjReader(const Json& j, std::string_view what) {
  if (j.is_object()) {
    // Only the address is kept, so j must outlive the reader.
    obj_ = &j;
  } else if (!j.is_null()) {
    err_ = Error::New("JSON : " + std::string(what) + " attendu");
  }
}

}  // namespace velmora::common
