// List bundles downloaded from the development console over real HTTP on loopback.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "internal/common/codec.h"
#include "internal/common/crypto.h"
#include "internal/lists/lists.h"
#include "internal/lists/writer.h"
#include "internal/listsync/files.h"
#include "internal/listsync/manifest.h"
#include "internal/listsync/sync.h"
#include "tools/console-sim/console.h"
#include "tools/console-sim/files.h"
#include "tools/console-sim/http_server.h"
#include "tools/console-sim/lists.h"

namespace velmora::listsync {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void spit(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// A snapshot of everything a failed sync must leave alone.
std::string treeOf(const fs::path& dir) {
  std::string out;
  std::vector<std::string> lines;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    auto rel = fs::relative(e.path(), dir).string();
    // A regular file becomes its path and digest, a folder its path and "/", so an empty folder or
    // a ".part" file left behind also changes the snapshot.
    lines.push_back(rel + (e.is_regular_file() ? ":" + common::HexEncode(common::Sha256(slurp(e.path())))
                                               : std::string("/")));
  }
  // The directory iterator gives no fixed order; without the sort two equal trees could compare as
  // different.
  std::sort(lines.begin(), lines.end());
  for (auto& l : lines) out += l + "\n";
  return out;
}

// Runs a development console and its HTTP server inside the test process, on throwaway folders.
// src_ holds the lists to publish, state_ is the console's side and data_ the data folder being
// synchronised: publish() takes lists from src_ to state_, and sync() brings them over HTTP into
// data_.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velmora-listsync-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    data_ = tmp_ / "data";
    src_ = tmp_ / "src";
    state_ = tmp_ / "console";
    fs::create_directories(data_);
    fs::create_directories(src_);
    auto c = consolesim::Console::Open(state_, [this](const std::string& line) {
      // Requests are logged while the test thread waits in sync(), hence from another thread;
      // lines_ is touched only under mu_.
      std::lock_guard l(mu_);
      lines_.push_back(line);
    });
    ASSERT_TRUE(c) << c.error().Text();
    console_ = std::move(*c);
    auto s = consolesim::HttpServer::Start("127.0.0.1:0", [this](const consolesim::HttpRequest& r) {
      return console_->Handle(r);
    });
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    key_ = *common::Ed25519PublicFromSeed(consolesim::ListsDevSeed());
  }
  void TearDown() override {
    // The server goes first: its handler uses console_, and a late request must not meet the
    // folders while they are being deleted.
    server_.reset();
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  // A new Syncer for each run, so one run hands the next only what lies in data_. The base ends in
  // "/", which the constructor strips.
  Syncer syncer() { return Syncer("http://" + server_->Address() + "/velmora/lists/", key_, data_); }
  common::Result<SyncResult> sync() { return syncer().Sync({}); }

  void list(const std::string& name, std::vector<std::string> names) {
    // ASSERT_FALSE passes on success, as an Error is true when it holds a failure.
    ASSERT_FALSE(lists::WriteVll(names, src_ / (name + ".vll")));
  }
  // at becomes the manifest's date. Sync takes a bundle only when this is later than the active
  // one's; an equal date counts as already done.
  void publish(const std::string& at) {
    auto p = consolesim::PublishLists(state_, src_, at);
    ASSERT_TRUE(p) << p.error().Text();
  }
  // Publishes a hand-written manifest, signed.
  void publishManifest(const std::string& text) {
    spit(tmp_ / "m.json", text);
    ASSERT_FALSE(consolesim::PublishListsManifest(state_, tmp_ / "m.json"));
  }
  // Empties the log as it reads it, so each call covers the requests since the last one, and a
  // bare requests() just discards them. The cut after "/lists/" leaves entries such as
  // "gambling.vll 200".
  std::vector<std::string> requests() {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (auto& s : lines_) {
      if (s.starts_with("listes : ")) out.push_back(s.substr(s.find("/lists/") + 7));
    }
    lines_.clear();
    return out;
  }
  std::string current() { return slurp(data_ / "lists.current"); }

  fs::path tmp_, data_, src_, state_;
  std::string key_;
  std::unique_ptr<consolesim::Console> console_;
  std::unique_ptr<consolesim::HttpServer> server_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(SyncTest, DevelopmentKeyIsTheBuiltInDefault) {
  auto builtin = common::Base64Decode(BuiltinPublicKey());
  ASSERT_TRUE(builtin);
  EXPECT_EQ(*builtin, key_);
}

TEST_F(SyncTest, FirstBundleThenSameThenOneChangedFile) {
  list("gambling", {"casino.test"});
  list("jeux_video", {"jeux.test"});
  spit(src_ / "alertes" / "harcelement.txt", "moche\n");
  publish("2026-12-01T02:00:00Z");
  auto r = sync();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->changed);
  EXPECT_EQ(current(), r->folder.filename().string());
  EXPECT_EQ(Current(data_), r->folder);
  // Files are requested in manifest order, one after the other, so the whole vector can be
  // compared.
  EXPECT_EQ(requests(), (std::vector<std::string>{"manifest.json 200", "alertes/harcelement.txt 200",
                                                  "gambling.vll 200", "jeux_video.vll 200"}));
  EXPECT_EQ(slurp(r->folder / "alertes" / "harcelement.txt"), "moche\n");
  auto saved = ParseManifest(slurp(r->folder / "manifest.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->generatedAt, "2026-12-01T02:00:00Z");
  EXPECT_EQ(saved->files.size(), 3u);
  auto set = lists::Open(r->folder);
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->Has("gambling", "www.casino.test"));

  // The same bundle: nothing to do.
  auto again = sync();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(requests(), std::vector<std::string>{"manifest.json 200"});

  // One changed file: the others are copied from the active folder.
  list("jeux_video", {"jeux.test", "autres-jeux.test"});
  publish("2026-12-02T02:00:00Z");
  auto next = sync();
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_TRUE(next->changed);
  EXPECT_NE(next->folder, r->folder);
  EXPECT_EQ(requests(), (std::vector<std::string>{"manifest.json 200", "jeux_video.vll 200"}));
  // These two digests are the same in both manifests, so the files are copied and hashed locally;
  // the request list above shows that they cost no transfer.
  EXPECT_EQ(next->reused, (std::vector<std::string>{"alertes/harcelement.txt", "gambling.vll"}));
  EXPECT_TRUE(fs::exists(r->folder));  // until the prune

  ASSERT_FALSE(Prune(data_, {next->folder}));
  EXPECT_FALSE(fs::exists(r->folder));
  EXPECT_TRUE(fs::exists(next->folder));
}

TEST_F(SyncTest, DamagedLocalCopyIsDownloadedInstead) {
  list("gambling", {"casino.test"});
  list("jeux_video", {"jeux.test"});
  publish("2026-12-01T02:00:00Z");
  auto r = sync();
  ASSERT_TRUE(r) << r.error().Text();
  // The digest of this list stays the same in the next manifest, so Sync tries the local copy
  // first, finds that it does not match and falls back to a download.
  spit(r->folder / "gambling.vll", "abîmé");
  list("jeux_video", {"jeux.test", "b.test"});
  publish("2026-12-02T02:00:00Z");
  requests();
  auto next = sync();
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(requests(), (std::vector<std::string>{"manifest.json 200", "gambling.vll 200", "jeux_video.vll 200"}));
  EXPECT_TRUE(lists::Open(next->folder)->Has("gambling", "casino.test"));
}

// Every failure leaves "lists.current" and every folder as they were.
TEST_F(SyncTest, FailuresLeaveTheActiveBundle) {
  list("gambling", {"casino.test"});
  list("jeux_video", {"jeux.test"});
  // This date sits between those of the cases: the 6 December manifests get past the date check
  // and reach the later ones, while the 4 December one is refused by it.
  publish("2026-12-05T02:00:00Z");
  ASSERT_TRUE(sync());
  auto gambling = slurp(src_ / "gambling.vll");
  auto sum = common::HexEncode(common::Sha256(gambling));
  auto entry = [&](const std::string& name, const std::string& sha, size_t size) {
    return "{\"name\":\"" + name + "\",\"sha256\":\"" + sha + "\",\"count\":1,\"size\":" + std::to_string(size) + "}";
  };
  auto manifest = [&](const std::string& files) {
    return "{\"generated_at\":\"2026-12-06T02:00:00Z\",\"files\":[" + files + "]}";
  };
  std::string upper = sum;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);

  // arrange changes what the console serves, and error is the full text expected, so a case that
  // fails at another stage than intended does not pass.
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string error;
  };
  std::vector<Case> cases = {
      {"manifest status", [&] { ASSERT_FALSE(consolesim::SetListsFault(state_, "manifest.json", "status 503")); },
       "manifest.json : HTTP 503"},
      {"manifest too large",
       [&] { spit(state_ / "lists" / "manifest.json", std::string(1048577, ' ')); }, "réponse trop grande"},
      {"manifest not JSON", [&] { spit(state_ / "lists" / "manifest.json", "{payload"); },
       "manifeste : signature invalide"},
      {"manifest one byte changed", [&] { ASSERT_FALSE(consolesim::SetListsFault(state_, "manifest.json", "flip")); },
       "manifeste : signature invalide"},
      {"signed by another key",
       [&] {
         // The manifest inside is well formed and newer, so the foreign key is the only ground for
         // refusal.
         auto other = *common::Ed25519Generate();
         std::string payload = manifest("");
         auto sig = *common::Ed25519Sign(other.seed, payload);
         spit(state_ / "lists" / "manifest.json", "{\"payload\":\"" + common::Base64Encode(payload) +
                                                     "\",\"sig\":\"" + common::Base64Encode(sig) + "\"}");
       },
       "manifeste : signature invalide"},
      {"older bundle",
       [&] { publishManifest("{\"generated_at\":\"2026-12-04T02:00:00Z\",\"files\":[]}"); },
       "listes : publication plus ancienne que la courante"},
      {"capital letter", [&] { publishManifest(manifest(entry("Gambling.vll", sum, gambling.size()))); },
       "listes : entrée de manifeste refusée : \"Gambling.vll\""},
      {"other separator", [&] { publishManifest(manifest(entry("alertes/x/y.txt", sum, gambling.size()))); },
       "listes : entrée de manifeste refusée : \"alertes/x/y.txt\""},
      {"parent folder", [&] { publishManifest(manifest(entry("../gambling.vll", sum, gambling.size()))); },
       "listes : entrée de manifeste refusée : \"../gambling.vll\""},
      {"41 characters",
       [&] { publishManifest(manifest(entry(std::string(41, 'a') + ".vll", sum, gambling.size()))); },
       "listes : entrée de manifeste refusée : \"" + std::string(41, 'a') + ".vll\""},
      {"size above 256 MiB", [&] { publishManifest(manifest(entry("gambling.vll", sum, 268435457))); },
       "listes : entrée de manifeste refusée : \"gambling.vll\""},
      {"upper-case hash", [&] { publishManifest(manifest(entry("gambling.vll", upper, gambling.size()))); },
       "gambling.vll : taille ou somme sha256 différente du manifeste"},
      {"one byte short",
       [&] {
         // The list has to change: with its old content the digest would match the active copy,
         // the file would be taken from there and the fault in the transfer would never be met.
         list("gambling", {"casino.test", "poker.test"});
         publish("2026-12-06T02:00:00Z");
         ASSERT_FALSE(consolesim::SetListsFault(state_, "gambling.vll", "short"));
       },
       "gambling.vll : taille ou somme sha256 différente du manifeste"},
      {"one byte changed",
       [&] {
         list("gambling", {"casino.test", "poker.test"});
         publish("2026-12-06T02:00:00Z");
         ASSERT_FALSE(consolesim::SetListsFault(state_, "gambling.vll", "flip"));
       },
       "gambling.vll : taille ou somme sha256 différente du manifeste"},
      {"body longer than declared",
       [&] {
         list("gambling", {"casino.test", "poker.test"});
         publish("2026-12-06T02:00:00Z");
         // The digest is that of the active copy, so Sync tries that copy first and refuses it for
         // its size, 8 bytes over the declared one. The download that follows takes at most one
         // byte more than declared and fails on the size too.
         publishManifest(manifest(entry("gambling.vll", sum, gambling.size() - 8)));
       },
       "gambling.vll : taille ou somme sha256 différente du manifeste"},
      {"file status",
       [&] {
         list("gambling", {"casino.test", "poker.test"});
         publish("2026-12-06T02:00:00Z");
         ASSERT_FALSE(consolesim::SetListsFault(state_, "gambling.vll", "status 404"));
       },
       "gambling.vll : HTTP 404"},
      {"unreadable list",
       [&] {
         // The length is passed because the text holds zero bytes, at which a C string would end.
         // The published digest matches these bytes, so the download checks pass and only opening
         // the folder fails, before the switch.
         spit(src_ / "gambling.vll", std::string("VLL1\0\0\0\0\x05\0\0\0\0\0\0\0", 16));
         publish("2026-12-06T02:00:00Z");
       },
       "listes téléchargées illisibles : gambling.vll : liste : format invalide : taille incohérente"},
  };
  // Taken once: every case must come back to this same state, so a trace left by one case would
  // show in the next as well.
  auto before = treeOf(data_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    auto r = sync();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_EQ(treeOf(data_), before);
    // Back to the published bundle for the next case.
    for (auto n : {"manifest.json", "gambling.vll"}) ASSERT_FALSE(consolesim::SetListsFault(state_, n, "none"));
    spit(src_ / "gambling.vll", gambling);
    // Publishing again also replaces a hand-written or damaged manifest. The date is that of the
    // active bundle, so the next case starts from a console and a data folder that agree.
    publish("2026-12-05T02:00:00Z");
  }
  EXPECT_EQ(slurp(data_ / "lists.current"), Current(data_).filename().string());
}

// The active folder's own manifest is unreadable and the console publishes the same bundle
// again: its files are checked in place and only the bad one is replaced.
TEST_F(SyncTest, SameBundleAsActiveFolderIsRepairedInPlace) {
  list("gambling", {"casino.test"});
  list("jeux_video", {"jeux.test"});
  publish("2026-12-01T02:00:00Z");
  auto r = sync();
  ASSERT_TRUE(r);
  // Without this file Sync has no date to compare and goes on, and the same payload gives the same
  // folder name, which leads to the in-place branch.
  fs::remove(r->folder / "manifest.json");
  spit(r->folder / "jeux_video.vll", "abîmé");
  struct stat before {};
  ASSERT_EQ(::stat((r->folder / "gambling.vll").c_str(), &before), 0);
  requests();
  auto again = sync();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->changed);
  EXPECT_EQ(again->folder, r->folder);
  EXPECT_EQ(requests(), (std::vector<std::string>{"manifest.json 200", "jeux_video.vll 200"}));
  struct stat after {};
  ASSERT_EQ(::stat((r->folder / "gambling.vll").c_str(), &after), 0);
  // An equal inode number shows that the good file was not replaced; a rename over it would have
  // brought in another inode.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_TRUE(lists::Open(r->folder)->Has("jeux_video", "jeux.test"));
  EXPECT_TRUE(fs::exists(r->folder / "manifest.json"));
  EXPECT_FALSE(fs::exists(r->folder / "jeux_video.vll.part"));
}

TEST_F(SyncTest, CurrentAndPrune) {
  fs::create_directories(data_ / "lists-0123456789ab");
  fs::create_directories(data_ / "lists-ba9876543210");
  fs::create_directories(data_ / "lists");
  fs::create_directories(data_ / "lists-0123456789AB");
  // content goes into lists.current as is, and want is the folder Current must return. The "../"
  // entry has 21 characters and fails on length alone, before a path is built from it.
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {
      {"lists-0123456789ab", "lists-0123456789ab"},
      {" lists-ba9876543210\r\n", "lists-ba9876543210"},
      {"lists-0123456789AB", "lists"},    // upper-case digits
      {"lists-ffffffffffff", "lists"},    // no such folder
      {"../lists-0123456789ab", "lists"},
      {"", "lists"},
  };
  for (const auto& c : cases) {
    spit(data_ / "lists.current", c.content);
    EXPECT_EQ(Current(data_), data_ / c.want) << c.content;
  }
  fs::remove(data_ / "lists.current");
  EXPECT_EQ(Current(data_), data_ / "lists");

  // Prune goes by its argument alone: lists.current is gone at this point, and the kept folder
  // stays because its name is passed.
  ASSERT_FALSE(Prune(data_, {data_ / "lists-ba9876543210"}));
  EXPECT_FALSE(fs::exists(data_ / "lists-0123456789ab"));
  EXPECT_TRUE(fs::exists(data_ / "lists-ba9876543210"));
  EXPECT_TRUE(fs::exists(data_ / "lists"));
  EXPECT_TRUE(fs::exists(data_ / "lists-0123456789AB"));  // not a bundle folder name
}

}  // namespace
}  // namespace velmora::listsync
