/*
 * Checks the decoding rules on small records: defaults kept, unknown keys ignored, and the exact
 * error text for each kind of bad input.
 */
#include "internal/common/json.h"

#include <gtest/gtest.h>

using namespace velmora::common;

namespace {
struct Inner {
  int n = 0;
};
// err() refers into the temporary reader, but the returned Error is copied before that reader is
// destroyed.
Error Decode(const Json& j, Inner& v) { return ObjReader(j).Get("n", v.n).err(); }

struct Doc {
  std::string name;
  // A default other than 0 lets the test tell an untouched field from a zeroed one.
  int64_t version = 7;
  bool on = false;
  std::vector<Inner> items;
  std::map<std::string, int> counts;
};
Error Decode(const Json& j, Doc& d) {
  ObjReader r(j);
  r.Get("name", d.name).Get("version", d.version).Get("on", d.on).Get("items", d.items).Get("counts", d.counts);
  return r.err();
}
}  // namespace

TEST(Json, DecodingRules) {
  Doc d;
  // An Error is true when it holds a failure, so ASSERT_FALSE means that decoding succeeded.
  ASSERT_FALSE(DecodeJson(R"({"name":"a","version":null,"extra":[1],"items":[{"n":2}],"counts":{"x":1}})", d));
  EXPECT_EQ(d.name, "a");
  EXPECT_EQ(d.version, 7);  // null keeps the default
  ASSERT_EQ(d.items.size(), 1u);
  EXPECT_EQ(d.items[0].n, 2);
  EXPECT_EQ(d.counts["x"], 1);

  struct Case {
    const char* text;
    const char* err;
  } bad[] = {
      {R"({"version":"3"})", "JSON : type inattendu pour \"version\""},
      {R"({"version":1.5})", "JSON : type inattendu pour \"version\""},
      {R"({"on":1})", "JSON : type inattendu pour \"on\""},
      {R"({"items":[{"n":"x"}]})", "JSON : type inattendu pour \"n\""},
      {R"({"items":{}})", "JSON : type inattendu pour \"items\""},
      {R"([1])", "JSON : type inattendu"},
      {R"({"name":"a"} x)", "JSON invalide"},
  };
  // A failure inside a list item reports the inner key "n", not "items", because the nested error
  // takes precedence. The top-level array has no key to name.
  for (const auto& c : bad) {
    Doc x;
    EXPECT_EQ(DecodeJson(c.text, x).Text(), c.err) << c.text;
  }
  Inner small;
  // This is valid JSON, but 3000000000 exceeds the 2147483647 that a 32-bit int can hold, so
  // decoding must report an error instead of truncating.
  Json big = Json::parse(R"({"n":3000000000})");
  EXPECT_TRUE(Decode(big, small));
}
