/*
 * Pins the exact text that PrintVersion and PrintBanner write, capturing it in string streams so
 * that every space and newline counts.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "main/banner.h"
#include "main/build_info.h"

namespace agent_main {
namespace {

std::string version(const core::BuildInfo& info) {
  std::ostringstream out;
  PrintVersion(out, info);
  return out.str();
}

TEST(VersionTest, PrintsOnlyNonEmptyLines) {
  EXPECT_EQ(version({"v1.2", "abc123", "2026-01-02", "03:04:05", "ci", "GNU 12"}),
            "Build version: v1.2\nBuild commit: abc123\nBuild time: 2026-01-02 03:04:05\nBuild user: ci\n");
  EXPECT_EQ(version({}), "");
  // Date and time share one line, and the space between them appears only when both are set: a
  // lone time gives "03:04:05", a lone date "2026-01-02".
  EXPECT_EQ(version({"", "", "", "03:04:05", "", ""}), "Build time: 03:04:05\n");
  EXPECT_EQ(version({"", "abc", "2026-01-02", "", "", ""}), "Build commit: abc\nBuild time: 2026-01-02\n");
}

TEST(VersionTest, BannerLayout) {
  std::ostringstream out;
  PrintBanner(out, 77, "{\n\t\"a\": 1\n}", core::BuildInfo{"v1", "", "", "", "", ""});
  EXPECT_EQ(out.str(),
            "Running inventory agent\n\nBuild information\n-----------------\nBuild version: v1\n\n"
            "Configuration Parameters\n----------------------\nOV Agent ID: 77\n\n{\n\t\"a\": 1\n}\n");
}

}  // namespace
}  // namespace agent_main
