// set_config's file reader: regular files only, bounded, never blocking.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "plugins/inventory_agent/agent/rpc_methods.h"

namespace inventory_agent::agent {
namespace {

namespace fs = std::filesystem;

class ReadRegularFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ia-agent-read-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
    return dir_ / name;
  }
  fs::path dir_;
};

TEST_F(ReadRegularFileTest, ReadsRegularFilesAndFollowsLinks) {
  fs::path file = write("doc.json", R"({"configVersion": "v"})");
  fs::create_symlink(file, dir_ / "link.json");
  for (const fs::path& p : {file, dir_ / "link.json"}) {
    auto bytes = ReadRegularFile(p);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    EXPECT_EQ(*bytes, R"({"configVersion": "v"})");
  }
  // A file exactly at the limit is read; one byte more is refused.
  fs::path at = write("at", std::string(100, 'x'));
  EXPECT_TRUE(ReadRegularFile(at, 100).ok());
  auto over = ReadRegularFile(at, 99);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "read " + at.string() + ": file is larger than the limit of 99 bytes");
  // A file whose size says nothing is cut off by what it yields.
  auto proc = ReadRegularFile("/proc/self/status", 16);
  ASSERT_FALSE(proc.ok());
  EXPECT_NE(proc.error().message().find("larger than the limit"), std::string::npos);
}

TEST_F(ReadRegularFileTest, RefusesWhatIsNotARegularFileWithoutReadingIt) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // no writer: a blocking open would hang
  struct Case {
    fs::path path;
    std::string want;
  };
  const Case cases[] = {
      {dir_, "read " + dir_.string() + ": not a regular file"},
      {"/dev/zero", "read /dev/zero: not a regular file"},  // endless
      {fifo, "read " + fifo.string() + ": not a regular file"},
      {dir_ / "missing", "read " + (dir_ / "missing").string() + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    auto r = ReadRegularFile(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

}  // namespace
}  // namespace inventory_agent::agent
