/*
 * Pins the tray code's helpers to exact results, mostly through tables whose rows hold an input
 * and the value wanted. Drawing comes first, then the icon file built from those pixels, text cut
 * to fixed fields, idle time, message dispatch, command lines and image names. The dispatch tests
 * feed raw message numbers to a Tray and read back which handlers ran, so they need no real clicks
 * or timers.
 */
#include "internal/winui/winui.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/process.h"

namespace velmora::winui {
namespace {

TEST(Icon, ChosenPixels) {
  const Color green{0x3D, 0xA5, 0x8E};
  const auto px = DrawIcon(green);
  struct Case {
    int x, y;
    uint32_t want;
    const char* what;
  };
  const Case cases[] = {
      {0, 0, 0x00000000, "corner: outside the disc"},
      {15, 1, 0x00000000, "just beyond the edge (d > 14.5)"},
      {15, 2, 0xFC3CA38C, "edge, coverage 14.5 - 13.509, premultiplied"},
      {16, 16, 0xFF3DA58E, "centre: the hourglass's waist is empty"},
      {10, 10, 0xFF3DA58E, "disc beside the hourglass"},
      {11, 10, 0xF2F2F2F2, "hourglass, row 10 spans columns 11 to 20"},
      {20, 10, 0xF2F2F2F2, "hourglass, last column of row 10"},
      {21, 10, 0xFF3DA58E, "past the hourglass"},
      {15, 15, 0xF2F2F2F2, "waist row 15: columns 15 and 16"},
      {14, 15, 0xFF3DA58E, "beside the waist"},
      {9, 7, 0xFFFFFFFF, "top cap"},
      {22, 24, 0xFFFFFFFF, "bottom cap"},
      {8, 7, 0xFF3DA58E, "left of the cap"},
      {9, 8, 0xFFFFFFFF, "cap over the hourglass's first row"},
  };
  // Pixels run row by row from the top, 32 to a row: {15, 2} is index 2 * 32 + 15 = 79.
  for (const auto& c : cases) EXPECT_EQ(px[size_t(c.y * 32 + c.x)], c.want) << c.what << std::hex;
}

TEST(Icon, IcoFileHoldsTheRowsBottomUpAndAZeroMask) {
  auto px = DrawIcon({0x7C, 0x8A, 0xA0});
  // Index 992 starts the last row in memory. An odd value there shows both the row order and the
  // byte order in the file.
  px[31 * 32] = 0x11223344;  // bottom-left pixel: the first one stored
  const std::string ico = IcoFile(px);
  // 22 bytes of icon header and directory entry, 40 of bitmap header, 4096 of pixels, then a mask
  // of 32 rows of 4 bytes: 4286 in all.
  ASSERT_EQ(ico.size(), 22u + 40 + 32 * 32 * 4 + 32 * 4);
  // The explicit length is needed because the literal starts with a zero byte and would otherwise
  // give an empty string.
  EXPECT_EQ(ico.substr(0, 6), std::string("\0\0\1\0\1\0", 6));
  EXPECT_EQ(uint8_t(ico[6]), 32);
  EXPECT_EQ(uint8_t(ico[22 + 8]), 64);  // colour rows and mask rows
  // Pixels start at 22 + 40 = 62, and 0x11223344 is stored low byte first.
  EXPECT_EQ(ico.substr(62, 4), "\x44\x33\x22\x11");
  EXPECT_EQ(ico.substr(ico.size() - 128), std::string(128, '\0'));
}

TEST(Fields, CutOnWholeCharactersToTheFieldLessItsZero) {
  struct Case {
    std::string in;
    size_t units;
    std::string want;
  };
  const std::string smile = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units
  const Case cases[] = {
      {"abc", 4, "abc"},
      {"abcd", 4, "abc"},
      {"", 4, ""},
      {"abc", 0, ""},
      {"abc", 1, ""},
      {"été", 3, "ét"},
      {"a" + smile, 3, "a"},  // the pair would leave no room for the zero: never half of it
      {"a" + smile, 4, "a" + smile},
      {smile + smile, 4, smile},
      {"a\xFF" "b", 8, "a\xEF\xBF\xBD" "b"},  // invalid byte: U+FFFD, one unit
      {"ab\xC3", 8, "ab\xEF\xBF\xBD"},         // a sequence cut short in the input
      // An encoded surrogate is invalid UTF-8: one U+FFFD per byte, as the maximal subparts go.
      {"\xED\xA0\x80", 8, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::string(200, 'x'), kTipUnits, std::string(127, 'x')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CutField(c.in, c.units), c.want) << c.in << " " << c.units;
    // The result must leave one unit for the closing zero. A field of 0 units has no room even for
    // that, hence the floor of 1: the empty string still passes.
    EXPECT_LT(Utf16Units(CutField(c.in, c.units)), std::max<size_t>(c.units, 1));
  }
}

// The difference is taken modulo 2^32 and then divided by 1000, rounding down. With last =
// 0xFFFFFC18 (1000 before the wrap) and now = 500 it is 1500 ms, so 1 s.
TEST(Idle, SecondsSurviveTheTickWrap) {
  struct Case {
    uint32_t now, last, want;
  };
  const Case cases[] = {
      {0, 0, 0},
      {999, 0, 0},
      {1000, 0, 1},
      {61500, 1500, 60},
      {500, 0xFFFFFC18u, 1},        // last input 1 s before the wrap, now 0.5 s after it
      {5, 0xFFFFFFFFu - 4999, 5},   // 5.005 s across the wrap
      {0xFFFFFFFFu, 0, 4294967},
  };
  for (const auto& c : cases) EXPECT_EQ(IdleSeconds(c.now, c.last), c.want) << c.now << " " << c.last;
}

TEST(Dispatch, EachMessageRunsItsHandler) {
  std::string trace;
  Handlers h;
  h.OnWake = [&] { trace += "wake "; };
  h.OnTimer = [&] { trace += "timer "; };
  h.OnBalloonClick = [&] { trace += "balloon "; };
  h.OnTrayClick = [&] { trace += "tray "; };
  h.OnSession = [&](bool locked) { trace += locked ? "lock " : "unlock "; };
  // An item is offered, yet the context menu row expects no "command1": a menu closed without a
  // choice must not reach OnCommand.
  h.OnMenu = [&] {
    trace += "menu ";
    return std::vector<MenuItem>{{1, "Mon temps", false, false}};
  };
  h.OnCommand = [&](uint32_t id) { trace += "command" + std::to_string(id) + " "; };
  struct Case {
    uint32_t msg;
    uint64_t wParam;
    int64_t lParam;
    std::string want;
  };
  const Case cases[] = {
      {kWmWake, 0, 0, "wake "},
      {kWmTimer, kTimerId, 0, "timer "},
      {kWmTimer, 2, 0, ""},
      {kWmIcon, 0, kNinSelect, "tray "},
      {kWmIcon, 0, kNinBalloonUserClick, "balloon "},
      {kWmIcon, 0, 0x0200 /* mouse move */, ""},
      {kWmIcon, 0, (int64_t(1) << 16) | kNinSelect, "tray "},  // the icon id in the high word
      {kWmIcon, 0, kWmContextMenu, "menu "},                     // closed without a choice
      {kWmWtsSessionChange, kWtsSessionLock, 0, "lock "},
      {kWmWtsSessionChange, kWtsSessionUnlock, 0, "unlock "},
      {kWmWtsSessionChange, 5 /* logon */, 0, ""},
      {0x0200, 0, 0, ""},
  };
  Tray t(h);
  for (const auto& c : cases) {
    // One Tray serves all the rows and the handlers append to the same string, so it is emptied
    // before each message.
    trace.clear();
    t.Dispatch(c.msg, c.wParam, c.lParam);
    EXPECT_EQ(trace, c.want) << std::hex << c.msg << " " << c.wParam << " " << c.lParam;
  }
}

// Calling an empty std::function throws, so Dispatch has to test each handler first, including
// OnMenu, which would supply the items.
TEST(Dispatch, HandlersLeftEmptyAreSkipped) {
  Tray t(Handlers{});
  for (uint32_t msg : {kWmWake, kWmTimer, kWmIcon, kWmWtsSessionChange}) t.Dispatch(msg, 1, kNinSelect);
  t.Dispatch(kWmIcon, 0, kWmContextMenu);
}

// Quoting is judged by the round trip, not by its exact text. The hard words are the empty one,
// those with quotes, and those ending in a backslash: in a quoted word that backslash must be
// doubled, or it would escape the closing quote.
TEST(CommandLines, EveryWordReadsBackAsItWasWritten) {
  const std::vector<std::vector<std::string>> cases = {
      {"C:\\Program Files\\Velmora\\velmora-ui.exe", "window", "deal", "ppid=42"},
      {"prog", "message=Tu as \"bien\" travaillé", "a\\b", "tail\\", "\\\"", ""},
      {"prog", "c:\\dossier avec blanc\\", "x\\\\\"y", "\t", "k=v w"},
  };
  for (const auto& argv : cases) EXPECT_EQ(platform::SplitCommandLine(CommandLine(argv)), argv) << CommandLine(argv);
}

// Both separators count. A path too long to be read, 609 characters here, gives an empty name
// rather than a shortened one that could match another program.
TEST(Foreground, TheImagesFileNameInLowerCase) {
  EXPECT_EQ(ImageFileName("C:\\Program Files\\Google\\Chrome\\Application\\Chrome.EXE"), "chrome.exe");
  EXPECT_EQ(ImageFileName("/usr/bin/Minecraft"), "minecraft");
  EXPECT_EQ(ImageFileName("jeu.exe"), "jeu.exe");
  EXPECT_EQ(ImageFileName("C:\\" + std::string(600, 'a') + "\\x.exe"), "");
}

}  // namespace
}  // namespace velmora::winui
