#pragma once
// The console's list service: a signed manifest and the list and keyword files it names,
// served by plain GETs under "<base>/lists/". State folder:
//   lists/manifest.json   the signed manifest as served
//   lists/files/<NAME>    the published files ("x.vll", "alertes/x.txt")
//   lists/faults.json     per name, how it is answered wrongly: "short" (one byte short),
//                         "flip" (one byte changed), "status N"
// The bundles are signed with the development list key; the service's default build trusts it.
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/common/result.h"
#include "tools/console-sim/http_server.h"

namespace velmora::consolesim {

// The development list key: its public half is the service's default built-in list key. A
// real deployment builds the service with its own key and never uses this one.
std::string ListsDevSeed();

// Signs a bundle of the folder's "*.vll" and "alertes/*.txt" files (generatedAt: now when
// empty) and publishes it in place of the previous one. Returns the manifest's payload text.
common::Result<std::string> PublishLists(const std::filesystem::path& state, const std::filesystem::path& folder,
                                         std::string generatedAt);
// Signs the file's bytes as they are, as the manifest; the published files stay.
common::Error PublishListsManifest(const std::filesystem::path& state, const std::filesystem::path& file);
// how: "short", "flip", "status N" or "none" (answered normally again).
common::Error SetListsFault(const std::filesystem::path& state, const std::string& name, const std::string& how);
// The answer to a request for `name` (the path after "/lists/").
HttpResponse ServeLists(const std::filesystem::path& state, std::string_view method, std::string_view name);

}  // namespace velmora::consolesim
