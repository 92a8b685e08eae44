#include "internal/logfile/rotwriter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velmora::logfile {
namespace {

namespace fs = std::filesystem;

class RotWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "rotwriter-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "svc.log";
    old_ = dir_ / "svc.log.old";
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

  fs::path dir_, path_, old_;
};

TEST_F(RotWriterTest, RotatesAtTheExactLimitAndReplacesEarlierOld) {
  // The current file starts 10 bytes short of the limit; its length is only learnt on open.
  write(path_, "");
  fs::resize_file(path_, kMaxLogSize - 10);
  write(old_, "earlier rotation\n");

  RotWriter w(path_);
  w.Write("123456789\n");  // exactly reaches 4,194,304 bytes: no rotation
  EXPECT_EQ(fs::file_size(path_), uintmax_t(kMaxLogSize));
  EXPECT_EQ(read(old_), "earlier rotation\n");

  w.Write("x\n");  // one byte too many: the full file becomes ".old", the record starts afresh
  EXPECT_EQ(fs::file_size(old_), uintmax_t(kMaxLogSize));
  EXPECT_EQ(read(path_), "x\n");
  EXPECT_EQ(read(old_).substr(kMaxLogSize - 10), "123456789\n");
}

TEST_F(RotWriterTest, SizeIsCountedAcrossRecordsAndRotations) {
  RotWriter w(path_, 10);
  w.Write("aaaa\n");
  w.Write("bbbb\n");  // 10 bytes: still one file
  EXPECT_FALSE(fs::exists(old_));
  w.Write("cccc\n");
  EXPECT_EQ(read(old_), "aaaa\nbbbb\n");
  EXPECT_EQ(read(path_), "cccc\n");
  w.Write("dddd\n");
  w.Write("eeee\n");  // second rotation replaces the first ".old"
  EXPECT_EQ(read(old_), "cccc\ndddd\n");
  EXPECT_EQ(read(path_), "eeee\n");
}

TEST_F(RotWriterTest, OversizedRecordGoesAloneIntoAFreshFile) {
  RotWriter w(path_, 10);
  w.Write("abc\n");
  w.Write("0123456789abcdef\n");
  EXPECT_EQ(read(old_), "abc\n");
  EXPECT_EQ(read(path_), "0123456789abcdef\n");
  w.Write("z\n");
  EXPECT_EQ(read(old_), "0123456789abcdef\n");
  EXPECT_EQ(read(path_), "z\n");
}

TEST_F(RotWriterTest, AppendsToAnExistingFile) {
  write(path_, "before\n");
  RotWriter w(path_);
  w.Write("after\n");
  EXPECT_EQ(read(path_), "before\nafter\n");
}

TEST_F(RotWriterTest, UnopenableFileDropsRecordsThenRecovers) {
  fs::path p = dir_ / "missing" / "svc.log";
  RotWriter w(p);
  w.Write("lost\n");  // the folder does not exist yet: dropped, no failure
  EXPECT_FALSE(fs::exists(p));
  fs::create_directory(dir_ / "missing");
  w.Write("kept\n");
  EXPECT_EQ(read(p), "kept\n");
}

TEST_F(RotWriterTest, ConcurrentWritersNeverTearRecords) {
  RotWriter w(path_, 1000);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&w, t] {
      for (int i = 0; i < 300; ++i)
        w.Write("writer=" + std::to_string(t) + " record=" + std::to_string(i) + "\n");
    });
  for (auto& t : ts) t.join();
  for (const auto& p : {path_, old_}) {
    std::string all = read(p);
    EXPECT_LE(all.size(), 1000u);
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);) EXPECT_EQ(line.rfind("writer=", 0), 0u) << line;
    EXPECT_EQ(all.back(), '\n');
  }
}

}  // namespace
}  // namespace velmora::logfile
