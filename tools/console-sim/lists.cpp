/*
 * Publishes list bundles into the state folder and answers requests for them, wrongly on demand.
 * Publishing copies the source files into a fresh folder, swaps it in, and then writes the signed
 * manifest that describes them. Faults are kept by name in a JSON file that serving reads again on
 * each request, so a new fault applies to the next answer. Everything shared between these calls
 * lives on disk; nothing is held in memory from one to the next.
 */
#include "tools/console-sim/lists.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include "internal/common/clock.h"
#include "internal/common/codec.h"
#include "internal/common/crypto.h"
#include "internal/common/json.h"
#include "internal/common/rfc3339.h"
#include "tools/console-sim/files.h"

namespace velmora::consolesim {

namespace fs = std::filesystem;
using common::Error;
using common::Json;
using common::Result;

namespace {

// Development key only (see ListsDevSeed).
constexpr const char* kDevSeed = "/xTumZ5kSv15GgREPGWsZ6f+OHL/F+QOH/Dh/ZL6UDw=";
// 300 MiB (314572800 bytes), the limit given to ReadFile both when publishing and when serving.
constexpr size_t kMaxServed = 300u << 20;

// A published name: "alertes/" at most once in front, then a plain file name. Names the
// service would refuse are served all the same, so that its refusal can be tested.
bool servable(std::string_view name) {
  // Only one prefix is removed: "alertes/a.txt" becomes "a.txt" and passes, while
  // "alertes/alertes/a.txt" keeps a slash, which the character check refuses. The 80-character
  // limit applies to what remains.
  if (name.starts_with("alertes/")) name.remove_prefix(8);
  if (name.empty() || name.size() > 80 || name == "." || name == ".." || name.starts_with(".")) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

// The signature covers the payload's exact bytes, and those same bytes travel in base64, so the
// layout of the outer JSON has no effect on verification.
Error signAndWrite(const fs::path& state, std::string_view payload) {
  auto seed = ListsDevSeed();
  auto sig = common::Ed25519Sign(seed, payload);
  // Wiped before the result is examined, so the failure path clears the seed too.
  common::Wipe(seed);
  if (!sig) return sig.error();
  Json j = {{"payload", common::Base64Encode(payload)}, {"sig", common::Base64Encode(*sig)}};
  std::error_code ec;
  fs::create_directories(state / "lists", ec);
  if (ec) return Error::New(ec.message());
  return WriteFileAtomic(state / "lists" / "manifest.json", common::DumpJson(j) + "\n", 0644);
}

int64_t countOf(const std::string& name, const std::string& data) {
  if (name.ends_with(".vll")) {
    if (data.size() < 16) return 0;
    uint64_t n = 0;
    // Bytes 8 to 15 hold the count, least significant first, so the loop starts from the last one:
    // 02 01 followed by six zeros gives 0x0102, or 258.
    for (int i = 7; i >= 0; i--) n = (n << 8) | static_cast<unsigned char>(data[8 + i]);
    return static_cast<int64_t>(n);
  }
  int64_t lines = 0;
  size_t start = 0;
  while (start < data.size()) {
    auto end = data.find('\n', start);
    if (end == std::string::npos) end = data.size();
    // A newline is not in the skipped set, so on a blank line the search stops at `end` or beyond
    // and nothing is counted. "a\n \nb" counts 2.
    if (data.find_first_not_of(" \t\r", start) < end) lines++;
    start = end + 1;
  }
  return lines;
}

Result<Json> readFaults(const fs::path& state) {
  auto p = state / "lists" / "faults.json";
  // No file means no faults. A file that does not parse to an object is an error, which keeps
  // SetListsFault from overwriting it.
  if (!fs::exists(p)) return Json::object();
  auto text = ReadFile(p, 1u << 20);
  if (!text) return text.error();
  auto j = common::ParseJson(*text);
  if (!j || !j->is_object()) return Error::New("faults.json illisible");
  return *j;
}

}  // namespace

std::string ListsDevSeed() {
  auto s = common::Base64Decode(kDevSeed);
  return s ? *s : std::string();
}

Result<std::string> PublishLists(const fs::path& state, const fs::path& folder, std::string generatedAt) {
  std::vector<std::string> names;
  std::error_code ec;
  // The prefix stays in the name, which serves as the path under the source folder, the path under
  // the published folder and the manifest entry.
  for (const auto& [sub, ext] : {std::pair<std::string, std::string>{"", ".vll"}, {"alertes/", ".txt"}}) {
    auto dir = folder / sub;
    if (!fs::is_directory(dir, ec)) continue;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      auto n = e.path().filename().string();
      if (e.is_regular_file() && n.ends_with(ext)) names.push_back(sub + n);
    }
    if (ec) return Error::Wrap("lecture de " + dir.string(), Error::New(ec.message()));
  }
  // Directory iteration has no specified order; sorting gives the same set of files the same
  // manifest order.
  std::sort(names.begin(), names.end());
  if (generatedAt.empty()) generatedAt = common::FormatRFC3339(common::SystemWall().Now());

  auto files = state / "lists" / "files";
  auto fresh = state / "lists" / "files.new";
  // Clears what an interrupted run may have left, so no stale file enters the new bundle.
  fs::remove_all(fresh, ec);
  fs::create_directories(fresh / "alertes", ec);
  if (ec) return Error::New(ec.message());
  common::OJson list = common::OJson::array();
  for (const auto& n : names) {
    auto data = ReadFile(folder / n, kMaxServed);
    // Returning here leaves the previously published files and manifest untouched, since only the
    // fresh folder has been written.
    if (!data) return data.error();
    if (auto err = WriteFileAtomic(fresh / n, *data, 0644)) return err;
    common::OJson e;
    e["name"] = n;
    e["sha256"] = common::HexEncode(common::Sha256(*data));
    e["count"] = countOf(n, *data);
    e["size"] = static_cast<int64_t>(data->size());
    list.push_back(std::move(e));
  }
  // A directory cannot be renamed over a non-empty one, so the old files go first.
  fs::remove_all(files, ec);
  fs::rename(fresh, files, ec);
  if (ec) return Error::New(ec.message());
  common::OJson m;
  m["generated_at"] = generatedAt;
  m["files"] = std::move(list);
  auto payload = common::DumpJson(m);
  if (auto err = signAndWrite(state, payload)) return err;
  return payload;
}

Error PublishListsManifest(const fs::path& state, const fs::path& file) {
  auto text = ReadFile(file, 1u << 20);
  if (!text) return text.error();
  return signAndWrite(state, *text);
}

Error SetListsFault(const fs::path& state, const std::string& name, const std::string& how) {
  if (name != "manifest.json" && !servable(name)) return Error::New("nom de fichier invalide : " + name);
  bool ok = how == "short" || how == "flip" || how == "none";
  if (how.starts_with("status ")) {
    int st = 0;
    auto v = std::string_view(how).substr(7);
    auto [p, e] = std::from_chars(v.data(), v.data() + v.size(), st);
    // The number must fill the rest of the text: "status 503" is accepted, "status 50x" stops
    // early and "status 99" is out of range.
    ok = e == std::errc() && p == v.data() + v.size() && st >= 100 && st <= 599;
  }
  if (!ok) return Error::New("défaut inconnu : " + how);
  auto faults = readFaults(state);
  if (!faults) return faults.error();
  if (how == "none") {
    faults->erase(name);
  } else {
    (*faults)[name] = how;
  }
  std::error_code ec;
  fs::create_directories(state / "lists", ec);
  return WriteFileAtomic(state / "lists" / "faults.json", common::DumpJson(*faults) + "\n", 0644);
}

HttpResponse ServeLists(const fs::path& state, std::string_view method, std::string_view name) {
  if (method != "GET") return HttpResponse{405, ""};
  bool manifest = name == "manifest.json";
  if (!manifest && !servable(name)) return HttpResponse{404, ""};
  std::string how;
  // An unreadable fault file or a value that is not a string counts as no fault, and the file is
  // served normally.
  if (auto faults = readFaults(state); faults && faults->contains(name) && (*faults)[std::string(name)].is_string()) {
    how = (*faults)[std::string(name)].get<std::string>();
  }
  if (how.starts_with("status ")) {
    // Stays 500 if the stored text has no usable number, because from_chars leaves its output
    // unchanged on failure.
    int st = 500;
    auto v = std::string_view(how).substr(7);
    std::from_chars(v.data(), v.data() + v.size(), st);
    return HttpResponse{st, ""};
  }
  auto p = manifest ? state / "lists" / "manifest.json" : state / "lists" / "files" / std::string(name);
  auto data = ReadFile(p, kMaxServed);
  if (!data) return HttpResponse{404, ""};
  if (how == "short" && !data->empty()) data->pop_back();
  // Flips the lowest bit of the middle byte (index 2 of 5), so the length still matches the
  // manifest but the hash does not. Only the copy in memory changes.
  if (how == "flip" && !data->empty()) (*data)[data->size() / 2] ^= 0x01;
  return HttpResponse{200, std::move(*data), manifest ? "application/json" : "application/octet-stream"};
}

}  // namespace velmora::consolesim
