/*
 * Exercises the identity row against an in-memory store: a full round trip, the refusal of an
 * empty device id, and the three ways a load can fail. The failure cases matter because a caller
 * must be able to tell a broken row from a device that has no identity yet.
 */
#include "internal/env/identity.h"

#include <gtest/gtest.h>

#include "internal/store/mem_kv.h"

namespace velmora::env {
namespace {

// The key is derived from a fixed seed, so separate calls return equal identities and tests can
// compare against a fresh one.
link::Identity sampleIdentity() {
  link::Identity id;
  id.deviceID = "dev-42";
  id.key = *link::PrivateKeyFromSeed(std::string(32, '\x07'));
  id.serverKey = std::string(32, '\x09');
  id.totpSecret = "secret-bytes";
  return id;
}

TEST(Identity, SaveThenLoad) {
  store::MemKV kv;
  auto none = LoadIdentity(kv);
  ASSERT_TRUE(none);
  // An empty store loads without error and reports a device that is not enrolled.
  EXPECT_FALSE(none->enrolled);

  ASSERT_TRUE(SaveIdentity(kv, sampleIdentity()).ok());
  auto got = LoadIdentity(kv);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->enrolled);
  EXPECT_EQ(got->identity.deviceID, "dev-42");
  EXPECT_EQ(got->identity.key, sampleIdentity().key);
  EXPECT_EQ(got->identity.serverKey, sampleIdentity().serverKey);
  EXPECT_EQ(got->identity.totpSecret, "secret-bytes");
}

TEST(Identity, EmptyDeviceIdIsRefusedAndNothingStored) {
  store::MemKV kv;
  auto id = sampleIdentity();
  id.deviceID.clear();
  auto err = SaveIdentity(kv, id);
  EXPECT_TRUE(err.Is(kErrEmptyIdentity));
  EXPECT_EQ(err.Text(), "identité vide");
  EXPECT_TRUE(kv.Snapshot().empty());
}

TEST(Identity, UnreadableRowsAreErrorsNotEnrolment) {
  const common::Error diskErr = common::Error::New("disque");
  struct Case {
    const char* name;
    std::function<void(store::MemKV&)> prepare;
    std::function<void(const common::Error&)> check;
  } cases[] = {
      {"store read fails", [&](store::MemKV& kv) { kv.FailGet(diskErr); },
       [&](const common::Error& e) { EXPECT_TRUE(e.Is(diskErr)); }},
      {"not JSON", [](store::MemKV& kv) { ASSERT_TRUE(kv.Put("identity", "{").ok()); },
       [](const common::Error& e) { EXPECT_TRUE(e); }},
      {"no device id",
       [](store::MemKV& kv) {
         auto id = sampleIdentity();
         id.deviceID = "x";
         std::string s = id.Marshal();
         // SaveIdentity would refuse an empty id, so a valid identity is marshalled with the id
         // "x" and its three quoted characters are swapped for an empty pair of quotes.
         s.replace(s.find("\"x\""), 3, "\"\"");
         ASSERT_TRUE(kv.Put("identity", s).ok());
       },
       [](const common::Error& e) { EXPECT_TRUE(e.Is(link::kErrInvalidIdentity)); }},
  };
  // A new store for each case keeps the injected read failure and the bad rows apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::MemKV kv;
    c.prepare(kv);
    auto got = LoadIdentity(kv);
    ASSERT_FALSE(got);
    c.check(got.error());
  }
}

}  // namespace
}  // namespace velmora::env
