/*
 * Runs argument lists through ParseArgs and checks the outcome in both directions: on success args
 * is filled, otherwise it is empty and exitStatus says how to end, 0 for help and 2 for a bad
 * command line. The tests share the helper parse(), which also captures the text written to the
 * stream. Expected help output is taken from Usage, whose own content the last two tests check.
 */
#include "main/args.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

namespace agent_main {
namespace {

// The list holds no program name; that is passed separately and appears in the usage text. err is
// optional and receives everything ParseArgs wrote.
ParsedArgs parse(std::vector<std::string> argv, std::string* err = nullptr) {
  std::ostringstream out;
  ParsedArgs p = ParseArgs(argv, "inventory-agent", out);
  if (err) *err = out.str();
  return p;
}

TEST(ArgsTest, DefaultsWithoutFlags) {
  ParsedArgs p = parse({});
  ASSERT_TRUE(p.args);
  EXPECT_EQ(p.args->rpcPort, 4620);
  EXPECT_FALSE(p.args->version);
  EXPECT_FALSE(p.args->rpcVerbose);
  EXPECT_EQ(p.args->configFileName, "");
  EXPECT_EQ(p.args->logFileName, "");
}

// One dash or two are equal, and a value may follow "=" or come as the next argument. A boolean
// can be set to false only in the "=" form.
TEST(ArgsTest, AcceptedSpellings) {
  ParsedArgs p = parse({"-config-file", "a.json", "--ov-identity-file=id.json", "--ov-config-file", "ov.conf",
                        "-rpc-port=0", "--rpc-verbose", "-logger", "STDOUT", "-version=false"});
  ASSERT_TRUE(p.args);
  EXPECT_EQ(p.args->configFileName, "a.json");
  EXPECT_EQ(p.args->ovIdentityFileName, "id.json");
  EXPECT_EQ(p.args->ovConfigFileName, "ov.conf");
  EXPECT_EQ(p.args->rpcPort, 0);
  EXPECT_TRUE(p.args->rpcVerbose);
  EXPECT_FALSE(p.args->version);
  EXPECT_EQ(p.args->logFileName, "STDOUT");
}

// Here "-version" becomes true and "false" is then the first non-flag, so "-rpc-port 1" is never
// read and the port stays 4620.
TEST(ArgsTest, ParsingStopsAtFirstNonFlag) {
  ParsedArgs p = parse({"-version", "false", "-rpc-port", "1"});
  ASSERT_TRUE(p.args);
  EXPECT_TRUE(p.args->version);  // a bare boolean takes no value
  EXPECT_EQ(p.args->rpcPort, 4620);
  // A bare "--" ends the flags in the same way.
  p = parse({"--", "-rpc-port", "1"});
  ASSERT_TRUE(p.args);
  EXPECT_EQ(p.args->rpcPort, 4620);
}

TEST(ArgsTest, HelpPrintsUsageAndExitsZero) {
  for (const char* flag : {"-h", "--help", "-help"}) {
    std::string err;
    ParsedArgs p = parse({flag}, &err);
    EXPECT_FALSE(p.args) << flag;
    EXPECT_EQ(p.exitStatus, 0) << flag;
    EXPECT_EQ(err, Usage("inventory-agent")) << flag;
  }
}

// 70000 is a number above 65535 and so "out of range", while -1 is no unsigned number at all and
// fails as a parse error.
TEST(ArgsTest, BadCommandLinesExitTwoWithMessageAndUsage) {
  struct Case {
    std::vector<std::string> argv;
    std::string message;
  };
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-rpc-port", "abc"}, "invalid value \"abc\" for flag -rpc-port: parse error"},
      {{"-rpc-port=70000"}, "invalid value \"70000\" for flag -rpc-port: value out of range"},
      {{"-rpc-port=-1"}, "invalid value \"-1\" for flag -rpc-port: parse error"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"-config-file"}, "flag needs an argument: -config-file"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const Case& c : cases) {
    std::string err;
    ParsedArgs p = parse(c.argv, &err);
    EXPECT_FALSE(p.args) << c.message;
    EXPECT_EQ(p.exitStatus, 2) << c.message;
    EXPECT_EQ(err, c.message + "\n" + Usage("inventory-agent"));
  }
}

TEST(ArgsTest, UsageListsFlagsInOrderWithHelpTexts) {
  const std::string usage = Usage("inventory-agent");
  // If the heading were missing, find would give npos and substr the whole text, so the comparison
  // would still fail.
  EXPECT_EQ(usage.substr(0, usage.find("\nWhat the flags do:\n")),
            "Usage of inventory-agent:\n"
            "  -config-file string\n    \tConfiguration file name\n"
            "  -ov-identity-file string\n    \tOrvanta agent identity file name\n"
            "  -ov-config-file string\n    \tOrvanta agent configuration file name\n"
            "  -version\n    \tPrint version and exit\n"
            "  -rpc-port uint\n    \tRPC port to listen (default 4620)\n"
            "  -rpc-verbose\n    \tPrint RPC conversation(s)\n"
            "  -logger string\n    \tBase inventory agent log file name\n");
}

// Every flag is explained below the list, each in its own entry.
TEST(ArgsTest, UsageExplainsEveryFlag) {
  const std::string usage = Usage("inventory-agent");
  const size_t details = usage.find("\nWhat the flags do:\n");
  ASSERT_NE(details, std::string::npos);
  for (const char* flag : {"config-file", "ov-identity-file", "ov-config-file", "version", "rpc-port",
                           "rpc-verbose", "logger"}) {
    // The search starts at the heading, so the list above it cannot satisfy it. The line break and
    // dash in front keep "config-file" from matching inside "ov-config-file", and the space behind
    // rules out longer names.
    EXPECT_NE(usage.find(fmt::format("\n  -{} ", flag), details), std::string::npos) << flag;
  }
  EXPECT_NE(usage.find("Exit status:"), std::string::npos);
}

}  // namespace
}  // namespace agent_main
