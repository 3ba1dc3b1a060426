/*
 * Writes a scratch file under the test's temporary directory and checks that ReadFile returns it
 * whole, then that a missing path and a directory both give errors.
 */
#include "base/file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace base {
namespace {

TEST(ReadFile, WholeContentMissingFileAndDirectory) {
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "base_read_file";
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "data.bin").string();
  std::string content(200000, 'x');
  content[7] = '\0';  // binary content survives
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(content.data(), 1, content.size(), f);
  // Closing flushes stdio's buffer; without it the read below could see a shorter file.
  std::fclose(f);

  Result<std::string> got = ReadFile(path);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, content);

  Result<std::string> missing = ReadFile((dir / "nope").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "read " + (dir / "nope").string() + ": No such file or directory");

  // On POSIX systems a directory can often be opened for reading, so the failure may appear only
  // at the read.
  EXPECT_FALSE(ReadFile(dir.string()).ok());
}

}  // namespace
}  // namespace base
