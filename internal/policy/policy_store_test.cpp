/*
 * Drives the store through OpenStore and Accept over an in-memory key-value store, then compares
 * the held policy and the JSON left under the cache key with what was signed. Each test gets a
 * fresh fixture with its own kv_ and a newly generated key pair. Since kv_ outlives the stores a
 * test opens, a second open acts as a restart. Cache entries come from Accept or are planted
 * directly, and storage failures are injected into kv_.
 */
#include "internal/policy/policy_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/common/json.h"
#include "internal/policy/test_signer.h"
#include "internal/store/mem_kv.h"
#include "internal/store/store.h"

namespace velmora::policy {
namespace {

using common::Error;
using testing::Signer;

class PolicyStoreTest : public ::testing::Test {
 protected:
  // EXPECT_TRUE does not leave the function, so a failed open is reported with its text and then
  // yields null instead of calling value() on an error.
  std::unique_ptr<Store> open(std::string device = "dev_1") {
    auto s = OpenStore(kv_, signer_.pair.publicKey, std::move(device));
    EXPECT_TRUE(s) << s.error().Text();
    return s ? std::move(s).value() : nullptr;
  }
  Error accept(Store& s, const Envelope& e) { return s.Accept(e.kid, e.payload, e.sig); }
  // Tests compare the parsed entry, so spacing in the stored text does not matter.
  common::Json cache() { return common::ParseJson(kv_.Snapshot().at(kCacheKey)).value(); }
  static common::Json asJson(const Envelope& e) {
    return common::Json{{"kid", e.kid}, {"payload", e.payload}, {"sig", e.sig}};
  }
  void putCache(const common::Json& j) { ASSERT_FALSE(kv_.Put(kCacheKey, common::DumpJson(j))); }

  store::MemKV kv_;
  Signer signer_;
};

TEST_F(PolicyStoreTest, StartsOnDefaultPolicy) {
  auto s = open();
  EXPECT_EQ(s->Current(), DefaultPolicy());
  EXPECT_FALSE(s->Restored());
}

TEST_F(PolicyStoreTest, AcceptKeepsTwoEnvelopes) {
  auto s = open();
  Envelope v1 = signer_.SignVersion(1), v2 = signer_.SignVersion(2);
  ASSERT_FALSE(accept(*s, v1));
  EXPECT_TRUE(s->Restored());
  EXPECT_EQ(s->Current().version, 1);
  // With no earlier envelope, encodeCache leaves "previous" out rather than writing a null.
  EXPECT_EQ(cache(), (common::Json{{"current", asJson(v1)}}));

  ASSERT_FALSE(accept(*s, v2));
  // SignVersion builds the child id from the version, so "c2" shows that the children were
  // replaced along with the version number.
  EXPECT_EQ(s->Current().children.at(0).childId, "c2");
  EXPECT_EQ(cache(), (common::Json{{"current", asJson(v2)}, {"previous", asJson(v1)}}));
}

TEST_F(PolicyStoreTest, RefusalsChangeNothing) {
  auto s = open();
  Envelope v5 = signer_.SignVersion(5);
  ASSERT_FALSE(accept(*s, v5));
  // The raw text is kept, so the comparison after each refusal notices a change of even one byte.
  const std::string before = kv_.Snapshot().at(kCacheKey);

  // The last two envelopes carry version 6, above the held 5, so the version check cannot be what
  // refuses them. The last one pairs the version 6 bytes with the signature made for version 5.
  struct Case {
    const char* name;
    Envelope env;
    Error want;
  } cases[] = {
      {"same envelope twice", v5, kErrTooOld},
      {"equal version", signer_.SignVersion(5), kErrTooOld},
      {"older version", signer_.SignVersion(4), kErrTooOld},
      {"another device", signer_.SignVersion(6, "dev_2"), kErrOtherDevice},
      {"bad signature", Envelope{"k1", signer_.SignVersion(6).payload, v5.sig}, kErrBadSignature},
  };
  for (const auto& c : cases) {
    Error err = accept(*s, c.env);
    EXPECT_TRUE(err.Is(c.want)) << c.name << ": " << err.Text();
    EXPECT_EQ(s->Current().version, 5) << c.name;
    EXPECT_EQ(kv_.Snapshot().at(kCacheKey), before) << c.name;
  }
  EXPECT_EQ(accept(*s, v5).Text(), "politique : version trop ancienne");
  EXPECT_EQ(accept(*s, signer_.SignVersion(6, "dev_2")).Text(), "politique : autre appareil");
}

TEST_F(PolicyStoreTest, VersionZeroDoesNotReplaceDefault) {
  auto s = open();
  // A new version must be strictly higher than the held one, and that rule applies to the default
  // policy too, so a correctly signed version 0 is refused.
  EXPECT_TRUE(accept(*s, signer_.SignVersion(0)).Is(kErrTooOld));
  EXPECT_FALSE(s->Restored());
}

TEST_F(PolicyStoreTest, EmptyDeviceIdAcceptsAnyDevice) {
  auto s = open("");
  EXPECT_FALSE(accept(*s, signer_.SignVersion(1, "dev_x")));
  // A document with an empty device id passes too: forThisDevice returns true on the store's own
  // empty id before it looks at the policy's.
  EXPECT_FALSE(accept(*s, signer_.SignVersion(2, "")));
}

TEST_F(PolicyStoreTest, CacheWriteFailureLeavesPolicy) {
  auto s = open();
  // The envelope itself is good, so Accept gets as far as Put before it fails.
  kv_.FailPut(Error::New("disque plein"));
  Error err = accept(*s, signer_.SignVersion(1));
  EXPECT_EQ(err.Text(), "écriture du cache de politique : disque plein");
  EXPECT_EQ(s->Current(), DefaultPolicy());
  EXPECT_FALSE(s->Restored());
  kv_.FailPut({});
  // The same version succeeds once writes work again, because the failed attempt did not raise the
  // held version.
  EXPECT_FALSE(accept(*s, signer_.SignVersion(1)));
}

TEST_F(PolicyStoreTest, CacheReadFailureStopsOpen) {
  const Error boom = Error::New("store : base verrouillée");
  kv_.FailGet(boom);
  auto s = OpenStore(kv_, signer_.pair.publicKey, "dev_1");
  ASSERT_FALSE(s);
  // Is still finds the storage error under the text that Wrap put in front, so callers can test
  // for the cause.
  EXPECT_TRUE(s.error().Is(boom));
  EXPECT_EQ(s.error().Text(), "lecture du cache de politique : store : base verrouillée");
}

TEST_F(PolicyStoreTest, CacheUnderLostMachineKeyStartsOnDefault) {
  // The error arrives wrapped, so restore has to recognise it with Is rather than by its text.
  kv_.FailGet(Error::Wrap(kCacheKey, store::kErrUnreadable));
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Current(), DefaultPolicy());
  kv_.FailGet({});
  EXPECT_FALSE(accept(*s, signer_.SignVersion(1)));
}

TEST_F(PolicyStoreTest, UndecodableCacheStartsOnDefault) {
  // The four entries fail at different depths: no JSON at all, an array instead of an object, a
  // number in place of an envelope, and a number in place of the payload text.
  for (const char* bad : {"not json", "[]", R"({"current": 3})", R"({"current": {"payload": 1}})"}) {
    ASSERT_FALSE(kv_.Put(kCacheKey, bad));
    auto s = open();
    ASSERT_TRUE(s) << bad;
    EXPECT_EQ(s->Current(), DefaultPolicy()) << bad;
    EXPECT_FALSE(s->Restored()) << bad;
  }
}

TEST_F(PolicyStoreTest, RestoresNewerEnvelope) {
  Envelope v1 = signer_.SignVersion(1), v2 = signer_.SignVersion(2), v3 = signer_.SignVersion(3);
  // Planting both envelopes stands for the cache an earlier run left after accepting v1 and then
  // v2.
  putCache({{"current", asJson(v2)}, {"previous", asJson(v1)}});
  auto s = open();
  EXPECT_TRUE(s->Restored());
  EXPECT_EQ(s->Current().version, 2);
  // Restored at version 2: an equal version is refused, a higher one moves v2 to previous.
  EXPECT_TRUE(accept(*s, v2).Is(kErrTooOld));
  ASSERT_FALSE(accept(*s, v3));
  EXPECT_EQ(cache(), (common::Json{{"current", asJson(v3)}, {"previous", asJson(v2)}}));
}

TEST_F(PolicyStoreTest, FallsBackToPreviousWhenCurrentIsDamaged) {
  Envelope v1 = signer_.SignVersion(1), v2 = signer_.SignVersion(2), v4 = signer_.SignVersion(4);
  Envelope damaged = v2;
  damaged.sig = v1.sig;  // a signature over other bytes, as after a change of console key
  // Each current envelope is turned away by a different check: the signature, the device, then the
  // schema. All three must lead to v1.
  struct Case {
    const char* name;
    common::Json current;
  } cases[] = {
      {"bad signature", asJson(damaged)},
      {"another device", asJson(signer_.SignVersion(2, "dev_9"))},
      {"schema 2", asJson(signer_.Sign(R"({"schema":2,"version":2})"))},
  };
  for (const auto& c : cases) {
    putCache({{"current", c.current}, {"previous", asJson(v1)}});
    auto s = open();
    EXPECT_TRUE(s->Restored()) << c.name;
    EXPECT_EQ(s->Current().version, 1) << c.name;
    // v1 is now the current envelope and there is no previous one.
    ASSERT_FALSE(accept(*s, v4)) << c.name;
    EXPECT_EQ(cache(), (common::Json{{"current", asJson(v4)}, {"previous", asJson(v1)}})) << c.name;
  }
}

TEST_F(PolicyStoreTest, NothingVerifiesStartsOnDefault) {
  putCache({{"current", asJson(signer_.SignVersion(2, "dev_9"))}});
  auto s = open();
  EXPECT_FALSE(s->Restored());
  EXPECT_EQ(s->Current(), DefaultPolicy());
  // Only the previous envelope present and valid: it is used.
  putCache({{"previous", asJson(signer_.SignVersion(7))}});
  // This opens a new store over the same kv_, so it reads the entry planted just above.
  s = open();
  EXPECT_EQ(s->Current().version, 7);
}

TEST_F(PolicyStoreTest, ReadersGetCopies) {
  auto s = open();
  ASSERT_FALSE(accept(*s, signer_.SignVersion(1)));
  // Current returns by value, so emptying the copy's children must leave the store's own vector at
  // one element.
  Policy copy = s->Current();
  copy.children.clear();
  copy.version = 99;
  EXPECT_EQ(s->Current().version, 1);
  EXPECT_EQ(s->Current().children.size(), 1u);

  // Readers running beside a writer only ever see whole policies, in version order.
  std::atomic<int> faults = 0;
  {
    // The threads join when this vector is destroyed at the end of the block, also when an ASSERT
    // returns early, so faults is read only after all readers have stopped.
    std::vector<std::jthread> readers;
    for (int r = 0; r < 3; ++r) {
      readers.emplace_back([&] {
        int64_t last = 0;
        for (int i = 0; i < 300; ++i) {
          // A copy mixing two policies would show here, for example version 5 with child "c4". The
          // version must not fall below the last one this reader saw, either.
          Policy p = s->Current();
          if (p.version < last || p.children.size() != 1 ||
              p.children[0].childId != "c" + std::to_string(p.version))
            ++faults;
          last = p.version;
        }
      });
    }
    // Versions start at 2 because version 1 is already held, and each write must succeed while the
    // readers hold and release the shared lock.
    for (int v = 2; v <= 20; ++v) ASSERT_FALSE(accept(*s, signer_.SignVersion(v)));
  }
  EXPECT_EQ(faults, 0);
}

}  // namespace
}  // namespace velmora::policy
