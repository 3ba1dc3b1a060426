/*
 * Checks the command-line parser from the outside: argument lists go through a small helper that
 * builds an argv, and the tests compare the settings, the recorded secret positions or the exact
 * error text. Nothing is sent, so hosts and pass phrases are arbitrary.
 */
#include "options.h"

#include <gtest/gtest.h>

namespace snmpq {
namespace {

// Takes the arguments by value because Parse() wants mutable char pointers, which must stay valid
// during the call. `secrets` is overwritten, not appended to, so a test can use one vector for
// several calls.
base::Result<Options> parse(std::vector<std::string> args, std::vector<int>* secrets = nullptr) {
  // Stands in for the program name, as Parse() starts at index 1. It goes in before the pointers
  // are collected, because inserting moves the strings.
  args.insert(args.begin(), "snmpq");
  std::vector<char*> argv;
  argv.reserve(args.size());
  for (auto& a : args) argv.push_back(a.data());
  std::vector<int> s;
  auto r = Parse(static_cast<int>(argv.size()), argv.data(), s);
  if (secrets) *secrets = s;
  return r;
}

TEST(SnmpqOptionsTest, ProtocolSpellings) {
  struct Case {
    const char* given;
    const char* auth;
    const char* priv;
  } cases[] = {
      {"SHA-256", "SHA256", ""}, {"sha256", "SHA256", ""},  {"SHA-384", "SHA384", ""},
      {"SHA512", "SHA512", ""},  {"AES", "", "AES128"},     {"AES-128", "", "AES128"},
      {"aes192", "", "AES192"},  {"AES-256", "", "AES256"}, {"MD5", "", ""},
      {"DES", "", ""},
  };
  for (const auto& c : cases) {
    // Each name goes through both functions, so an authentication name must come back empty from
    // the privacy one and the other way round; MD5 and DES must be empty in both.
    EXPECT_EQ(NormaliseAuthProtocol(c.given), c.auth) << c.given;
    EXPECT_EQ(NormalisePrivProtocol(c.given), c.priv) << c.given;
  }
}

TEST(SnmpqOptionsTest, NetSnmpLettersFillTheClientSettings) {
  // Positions count from the program name at 0 and "columns" at 1, which puts "apass" at 11 and
  // "ppass" at 15.
  std::vector<int> secrets;
  auto o = parse({"columns",
                  "-v",
                  "3",
                  "-l",
                  "authPriv",
                  "-u",
                  "ops",
                  "-a",
                  "SHA-512",
                  "-A",
                  "apass",
                  "-x",
                  "AES-256",
                  "-X",
                  "ppass",
                  "-n",
                  "ctx",
                  "-t",
                  "2.5",
                  "-r",
                  "1",
                  "-Cr25",
                  "--per-pdu",
                  "8",
                  "--meta",
                  "udp:[::1]:1161",
                  "1.3.6.1.2.1.2.2.1.2",
                  "s:.1.3.6.1.2.1.1.5.0"},
                 &secrets);
  ASSERT_TRUE(o.ok()) << o.error().message();
  // The "udp:" prefix and the brackets are gone, and the colons inside the address are not taken
  // for a port separator.
  EXPECT_EQ(o->client.Target, "::1");
  EXPECT_EQ(o->client.Port, 1161);
  EXPECT_EQ(o->client.Version, "3");
  ASSERT_TRUE(o->client.V3.has_value());
  EXPECT_EQ(o->client.V3->AuthProtocol, "SHA512");
  EXPECT_EQ(o->client.V3->PrivProtocol, "AES256");
  EXPECT_EQ(o->client.V3->ContextName, "ctx");
  // A fractional number of seconds must survive the conversion.
  EXPECT_EQ(o->client.Timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(o->client.MaxRepetitions, 25);
  EXPECT_EQ(o->client.MaxRepeatingOidsPerPdu, 8);
  EXPECT_TRUE(o->meta);
  ASSERT_EQ(o->roots.size(), 2u);
  EXPECT_FALSE(o->roots[0].scalar);
  EXPECT_TRUE(o->roots[1].scalar);
  // Both the scalar mark and the leading dot are removed from the stored name.
  EXPECT_EQ(o->roots[1].oid, "1.3.6.1.2.1.1.5.0");
  EXPECT_EQ(secrets, (std::vector<int>{11, 15}));  // the argv positions of -A and -X values

  o = parse({"walk", "-c", "public", "10.0.0.1", "1.3"}, &secrets);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->client.Port, 0);  // the client's default, 161
  EXPECT_FALSE(o->client.V3.has_value());
  // Only the community's value is listed: "snmpq", "walk" and "-c" take positions 0 to 2.
  EXPECT_EQ(secrets, (std::vector<int>{3}));
}

TEST(SnmpqOptionsTest, RunsAreBoundedUnlessTheCommandLineSaysOtherwise) {
  auto o = parse({"walk", "-c", "public", "h", "1.3"});
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->client.MaxOidsPerWalk, 50000);
  EXPECT_EQ(o->client.MaxRequests, 1000);
  EXPECT_EQ(o->deadline, std::chrono::minutes(5));

  // An explicit 0 must reach the settings as 0 and not fall back to the default; the deadline
  // accepts it without a unit.
  o = parse(
      {"walk", "--max-oids", "0", "--max-requests", "0", "--deadline", "0", "-c", "public", "h", "1.3"});
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->client.MaxOidsPerWalk, 0);
  EXPECT_EQ(o->client.MaxRequests, 0);
  EXPECT_EQ(o->deadline, base::Duration(0));

  o = parse({"walk", "--max-oids", "200", "--deadline", "1m30s", "-c", "public", "h", "1.3"});
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->client.MaxOidsPerWalk, 200);
  // One minute and thirty seconds, from a duration with two units.
  EXPECT_EQ(o->deadline, std::chrono::seconds(90));
}

TEST(SnmpqOptionsTest, BadCommandLinesSayWhatIsWrong) {
  // Each list has one mistake that is reached first. With "-c" last there is no value left to
  // take, 99999 does not fit a port, and "-1s" is read as the deadline's value although it begins
  // with a dash.
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{}, "a command is required (get, walk or columns)"},
      {{"set", "h", "1.3"}, "unknown command \"set\""},
      {{"get", "h"}, "get needs a host and at least one OID"},
      {{"get", "-v", "1", "h", "1.3"}, "option -v: only 2c and 3 are supported"},
      {{"get", "-a", "MD5", "h", "1.3"}, "option -a: unsupported protocol \"MD5\""},
      {{"get", "-Cr0", "h", "1.3"}, "option -Cr: bad max-repetitions \"0\""},
      {{"get", "-t", "soon", "h", "1.3"}, "option -t: bad timeout \"soon\""},
      {{"get", "h:99999", "1.3"}, "bad port \"99999\""},
      {{"get", "h", "1.x.3"}, "bad OID \"1.x.3\""},
      {{"get", "-c"}, "option -c needs a value"},
      {{"get", "--frobnicate", "h", "1.3"}, "unknown option \"--frobnicate\""},
      {{"walk", "--deadline", "soon", "h", "1.3"}, "option --deadline: bad duration \"soon\""},
      {{"walk", "--deadline", "-1s", "h", "1.3"}, "option --deadline: bad duration \"-1s\""},
  };
  for (const auto& c : cases) {
    auto o = parse(c.args);
    // Stops the test if parsing succeeded, since there would be no error to read on the next line.
    ASSERT_FALSE(o.ok()) << c.error;
    EXPECT_EQ(o.error().message(), c.error);
  }
}

}  // namespace
}  // namespace snmpq
