/*
 * Checks how backend HTTP traffic becomes log text: the exact dump of a request or response with
 * its secrets masked, and the conditions under which a dump reaches the log. The first two tests
 * compare the renderers' output directly. The last goes through DumpRequest and DumpResponse and
 * reads the result back from LogCapture, setting the trace flag itself before each phase.
 */
#include "plugins/inventory_agent/common/backend_log.h"

#include <gtest/gtest.h>

#include <mutex>

namespace inventory_agent::common {
namespace {

class LogCapture {
 public:
  LogCapture()
      : tap_([this](std::string_view line) {
          std::lock_guard lock(mu_);
          text_ += std::string(line) + "\n";
        }) {}
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
  // Must stay the last member: its callback uses mu_ and text_, so it has to be built after them
  // and destroyed before them.
  core::ScopedLogTap tap_;
};

HttpRequest SampleRequest() {
  HttpRequest req;
  req.url = "http://127.0.0.1:8778/control/x/config/42?token=tok";
  req.SetHeader("Authorization", "Bearer the-jwt-value");
  req.SetHeader("Content-Type", "application/json");
  req.body = R"({"configVersion":"Boot","jwtToken":"inner-secret"})";
  return req;
}

// Content-Length is 50, the size of the body as sent, not of the indented and masked text shown.
// The len values count the hidden characters: "Bearer the-jwt-value" is 20, "inner-secret" is 12.
TEST(BackendLogTest, RequestDumpIsTheWireFormMasked) {
  std::string dump = RenderRequestDump(SampleRequest());
  EXPECT_EQ(dump,
            "POST /control/x/config/42?token=%3Credacted%3E HTTP/1.1\r\n"
            "Host: 127.0.0.1:8778\r\n"
            "User-Agent: inventory-agent\r\n"
            "Accept: */*\r\n"
            "Content-Length: 50\r\n"
            "Authorization: <redacted>:len=20\r\n"
            "Content-Type: application/json\r\n"
            "\r\n"
            "{\n\t\"configVersion\": \"Boot\",\n\t\"jwtToken\": \"\\u003credacted\\u003e:len=12\"\n}");
}

TEST(BackendLogTest, ResponseDumpAndTruncation) {
  HttpResponse resp;
  resp.status = 401;
  resp.headers = {{"Set-Cookie", "sid=abc"}, {"Content-Type", "text/plain"}};
  resp.body = "Authorization: Bearer leaked";
  EXPECT_EQ(RenderResponseDump(resp),
            "HTTP/1.1 401 Unauthorized\r\nSet-Cookie: <redacted>:len=7\r\nContent-Type: text/plain\r\n\r\n"
            "Authorization: Bearer <redacted>");
  resp.body = std::string(20000, 'a');
  std::string big = RenderResponseDump(resp);
  // The marker comes on top of the limit, so a cut dump is longer than kMaxDumpBytes by the
  // marker's length.
  EXPECT_EQ(big.size(), kMaxDumpBytes + std::string("\n... (truncated)").size());
  EXPECT_TRUE(big.ends_with("a\n... (truncated)"));
}

TEST(BackendLogTest, DumpsOnlyWhileTracingAndAtDebugLevel) {
  LogCapture capture;
  core::Logger& log = LoggerCreate("backendLogTest", true);
  HttpRequest req = SampleRequest();

  SetBackendTraceEnabled(false);
  DumpRequest("TAG", &req, &log);
  EXPECT_EQ(capture.Text(), "");

  SetBackendTraceEnabled(true);
  DumpRequest("TAG", &req, &log);
  DumpRequest("TAG", nullptr, &log);
  DumpResponse("TAG", nullptr, &log);
  // A null logger has to be tolerated; the test only needs this call to return.
  DumpRequest("TAG", &req, nullptr);
  std::string text = capture.Text();
  // The doubled backslash matches a literal \n, since the logger writes the dump's line breaks in
  // escaped form.
  EXPECT_NE(text.find("[TAG] Outgoing HTTP Request:\\nPOST /control/x/config/42"), std::string::npos) << text;
  EXPECT_NE(text.find("[TAG] Cannot dump nil request"), std::string::npos);
  EXPECT_NE(text.find("[TAG] Cannot dump nil response"), std::string::npos);
  for (const char* secret : {"the-jwt-value", "inner-secret", "token=tok"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }

  ApplyVerbose(log, false);  // info level: the dump is a debug line
  size_t before = capture.Text().size();
  DumpRequest("TAG", &req, &log);
  EXPECT_EQ(capture.Text().size(), before);
  // The flag outlives this test, so it is switched off again for whatever runs next.
  SetBackendTraceEnabled(false);
}

}  // namespace
}  // namespace inventory_agent::common
