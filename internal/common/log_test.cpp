/*
 * Checks the text of log records through a MemorySink and a fake clock, then the escaping rules of
 * Quote that those records rely on.
 */
#include "internal/common/log.h"

#include <gtest/gtest.h>

#include "internal/common/quote.h"

using namespace velmora::common;

TEST(Log, RecordFormatAndQuoting) {
  auto sink = std::make_shared<MemorySink>();
  FakeWallClock clock;
  Logger log({sink}, clock);
  log.Debug("caché");
  log.Info("service prêt", {{"appareil", "dev-1"}, {"version", "0.6.9"}, {"vide", ""}, {"n", 3}});
  log.Warn("x", {{"erreur", Error::New("a=b \"c\"\n")}, {"ok", true}});
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  // Cuts off the time field, whose offset depends on the zone of the machine running the test.
  auto tail = [](const std::string& l) { return l.substr(l.find(" level=")); };
  EXPECT_EQ(tail(lines[0]), " level=INFO msg=\"service prêt\" appareil=dev-1 version=0.6.9 vide=\"\" n=3\n");
  EXPECT_EQ(tail(lines[1]), " level=WARN msg=x erreur=\"a=b \\\"c\\\"\\n\" ok=true\n");
  EXPECT_EQ(lines[0].rfind("time=1970-01-01T", 0), 0u);
}

TEST(Quote, EscapesLikeThePlaceholder) {
  EXPECT_EQ(Quote("é\t\"\\"), "\"é\\t\\\"\\\\\"");
  // 0xff cannot start a UTF-8 sequence, while 0x01 is a valid control character; both end up as \x
  // escapes.
  EXPECT_EQ(Quote(std::string("\xff\x01", 2)), "\"\\xff\\x01\"");
  EXPECT_FALSE(NeedsLogQuoting("déjà"));
  EXPECT_TRUE(NeedsLogQuoting("a b"));
}
