/*
 * Tests the URL collector from its text helpers up to whole collections against real local HTTP,
 * TLS, HTTP/2 and proxy peers. The fixture owns the transport, the counters and the attempt policy
 * and passes them to each collector, so counts add up over the runs of a test. A collection
 * answers in three ways: a response, a response with an error code, or, when cancelled, Err alone.
 * Tests whose peer program is not installed are skipped.
 */
#include "plugins/inventory_agent/collectors/url/url_collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/base64.h"
#include "tests/integration/http/http_peers.h"
#include "tests/support/eventually.h"
#include "tests/support/local_peers.h"
#include "tests/support/log_capture.h"

namespace inventory_agent::collectors::url {
namespace {

using test::http::PeerProcess;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Json = nlohmann::json;

// A path is joined to the target's scheme, host and port. An empty scheme means http, a port of 0
// or below is left out, and a missing leading slash is added, except for an empty path, which
// stays empty.
TEST(UrlResolutionTest, PathsResolveAgainstTheTarget) {
  struct Case {
    std::string url;
    tasks::Target target;
    std::string want;
  } cases[] = {
      {"status", {"H", 8080, "https"}, "https://H:8080/status"},
      {"/status", {"H", 0, ""}, "http://H/status"},
      {"/a?b=1", {"10.0.0.1", -3, "http"}, "http://10.0.0.1/a?b=1"},
      {"", {"H", 81, ""}, "http://H:81"},
      {"http://other/x", {"H", 8080, "https"}, "http://other/x"},
      {"https://other/x", {"H", 8080, "http"}, "https://other/x"},
      {"HTTP://other/x",
       {"H", 0, ""},
       "http://H/HTTP://other/x"},  // only the exact lower-case prefix is absolute
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveUrl(c.url, c.target), c.want) << c.url;
}

// One unsafe character makes the whole query be decoded, sorted by key and encoded again, so
// "z=1&a=b c" becomes "a=b+c&z=1". Values of the same key keep their order, as "q=[1]&q=0" shows,
// and the fragment is carried over.
TEST(UrlResolutionTest, QueriesWithUnsafeCharactersAreFormEncoded) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"http://h/p?z=1&a=b c", "http://h/p?a=b+c&z=1"},
      {"http://h/p?z=1&a=2", "http://h/p?z=1&a=2"},  // only safe characters: unchanged, order kept
      {"http://h/p?q=[1]&q=0", "http://h/p?q=%5B1%5D&q=0"},
      {"http://h/p?x={a}#frag", "http://h/p?x=%7Ba%7D#frag"},
      {"http://h/p?a=%zz&b=<>", "http://h/p?b=%3C%3E"},  // a pair that does not decode is dropped
      {"http://h/p", "http://h/p"},
      {"http://h:99999/p?a=b c", "http://h:99999/p?a=b c"},  // unparsable: unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeQuery(c.url), c.want) << c.url;
}

TEST(UrlResolutionTest, HeaderNamesAndReasonPhrases) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-TRACE-id"), "X-Trace-Id");
  // A name with a space is not a valid header name and is returned as it came, without a change of
  // case.
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(413), "Request Entity Too Large");
  // An unknown code gives an empty phrase, not a made-up one.
  EXPECT_EQ(StatusText(599), "");
}

// Collections against real local servers, through a client of their own with
// time-outs short enough for a test.
class UrlCollectorTest : public ::testing::Test {
 protected:
  // One server serves the whole suite. Its start error is stored instead of checked here, so that
  // SetUp can decide for each test whether to skip or fail. The derived TLS suite inherits both
  // functions and so starts a server of its own.
  static void SetUpTestSuite() {
    server_ = new PeerProcess;
    startError_ = new base::Error(test::http::StartHttpPeer(*server_));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete startError_;
  }

  void SetUp() override {
    // A program that is not installed skips the test; any other start error fails it in the next
    // line.
    if (base::Is(*startError_, test::http::kMissingProgram)) GTEST_SKIP() << startError_->message();
    ASSERT_TRUE(startError_->ok()) << startError_->message();
    InitClient();
  }

  // The short limits are what the time-out tests meet; `patient` gives ten
  // seconds each to a test whose handshake reads the system's whole trust
  // store, which takes a loaded machine longer.
  void InitClient(std::string caFile = "", bool patient = false) {
    using std::chrono::milliseconds;
    // Starts from the collector's real settings, so redirects and the body limit behave as in use
    // and only the time-outs and the CA file differ.
    settings_ = UrlClientSettings();
    settings_.connectTimeout = patient ? milliseconds(10000) : milliseconds(400);
    settings_.headerTimeout = patient ? milliseconds(10000) : milliseconds(600);
    settings_.requestTimeout = patient ? milliseconds(10000) : milliseconds(1500);
    settings_.caFile = std::move(caFile);
    // The settings are applied in Init, so a change of limits, trust or proxy needs a new
    // transport. The old one is destroyed along with its connections.
    client_ = std::make_unique<common::HttpTransport>();
    client_->Init(settings_);
  }

  // Port 0 stands for the suite's own server.
  static std::string Base(int port = 0) {
    return "http://127.0.0.1:" + std::to_string(port != 0 ? port : server_->port());
  }

  tasks::CollectOutcome Run(const Json& params, const tasks::Auth& auth = {},
                            const base::Context& ctx = base::Context::Background(),
                            tasks::Target target = {}) {
    // A target without a host is replaced by the suite's server, so relative URLs such as "/echo"
    // reach it.
    if (target.Host.empty()) target = {"127.0.0.1", server_->port(), ""};
    tasks::CollectionItem ci{"name", "c1", kType, base::RawJson(params.dump())};
    tasks::CollectFactoryParams p{ci, target, auth, log_, nullptr, base::RealTimeSource()};
    auto c = NewUrlCollector(p, UrlCollectorDeps{.client = *client_, .counters = n_, .policy = policy_});
    // ASSERT cannot be used in a function that returns a value, so a refused factory is recorded
    // as a failure and an empty outcome is returned.
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (!c.ok()) return {};
    return (*c)->Collect(ctx);
  }

  // The request as the server saw it.
  static Json Echoed(const tasks::CollectOutcome& out) {
    EXPECT_EQ(out.Response.Status, "OK") << (out.Response.Error ? out.Response.Error->Message : "");
    // With exceptions switched off, a body that is not JSON gives a discarded value here instead
    // of throwing.
    return Json::parse(out.Response.Data, nullptr, false);
  }
  static std::vector<std::string> HeaderValues(const Json& echo, const std::string& name) {
    std::vector<std::string> out;
    // The server sends headers as name and value pairs, not as an object, so a header sent twice
    // appears twice.
    for (const auto& h : echo.value("headers", Json::array())) {
      if (common::EqualFold(h[0].get<std::string>(), name)) out.push_back(h[1]);
    }
    return out;
  }
  // Asks through a transport of its own, so the poll neither touches the client under test nor its
  // counters. The server counts this request as well. The result is -1 when the request fails or
  // the key is absent.
  static int ServerStat(const char* key) {
    common::HttpTransport t;
    t.Init({});
    auto r = t.Do(base::Context::Background(),
                  {.method = "GET", .url = Base() + "/stats", .headers = {}, .body = {}});
    return r.ok() ? Json::parse(r->body).value(key, -1) : -1;
  }

  static PeerProcess* server_;
  static base::Error* startError_;
  common::HttpTransportSettings settings_;
  std::unique_ptr<common::HttpTransport> client_;
  UrlCounters n_;
  AttemptPolicy policy_;
  core::Logger& log_ = core::GetOrCreateLogger("tasks", core::Level::kInfo);
};

PeerProcess* UrlCollectorTest::server_ = nullptr;
base::Error* UrlCollectorTest::startError_ = nullptr;

// The first two cases fail while decoding: a number for url, and an array instead of an object.
// The other two decode but lack a url or a method. All of them fail in the factory, before any
// request is sent.
TEST_F(UrlCollectorTest, FactoryRefusesBadParams) {
  struct Case {
    std::string params, want;
  } cases[] = {
      {R"({"url": 5})", "url params unmarshal failed: "},
      {R"([1])", "url params unmarshal failed: "},
      {R"({"method": "GET"})", "url collector: missing url or method"},
      {R"({"url": "/x", "unknown": 1})", "url collector: missing url or method"},
  };
  for (const auto& c : cases) {
    tasks::CollectionItem ci{"n", "c", kType, base::RawJson(c.params)};
    tasks::Target target;
    tasks::Auth auth;
    auto r = NewUrlCollector({ci, target, auth, log_, nullptr, base::RealTimeSource()},
                             UrlCollectorDeps{.client = *client_, .counters = n_});
    ASSERT_FALSE(r.ok()) << c.params;
    EXPECT_THAT(r.error().message(), HasSubstr(c.want)) << c.params;
  }
}

TEST_F(UrlCollectorTest, SendsTheDescribedRequest) {
  auto before = base::UnixMilli(base::RealTimeSource().Now());
  auto out =
      Run({{"url", "echo?z=1&a=b c"},
           {"method", "post"},
           {"headers", {"x-trace: a:b", "no colon here", " content-type :  application/json ", "x-trace: c"}},
           {"body", R"({"k":1})"},
           {"ignored", true}});
  Json echo = Echoed(out);
  EXPECT_EQ(echo["method"], "POST");
  // The relative URL got its slash, and the space forced the query to be encoded again, which also
  // sorted it.
  EXPECT_EQ(echo["path"], "/echo?a=b+c&z=1");
  EXPECT_EQ(echo["body"], R"({"k":1})");
  EXPECT_THAT(HeaderValues(echo, "X-Trace"), ::testing::ElementsAre("c"));  // a later entry replaces
  EXPECT_THAT(HeaderValues(echo, "Content-Type"), ::testing::ElementsAre("application/json"));
  // An entry without a colon is left out, and the collection still succeeds.
  EXPECT_THAT(HeaderValues(echo, "no colon here"), IsEmpty());
  EXPECT_EQ(out.Response.Id, "c1");
  // The collector runs on real time here, so the time can only be bounded from below.
  EXPECT_GE(out.Response.Time, before);
  EXPECT_FALSE(out.Response.Error.has_value());
  EXPECT_TRUE(out.Err.ok());
}

TEST_F(UrlCollectorTest, AuthenticationForms) {
  // The credential itself has a colon in its password part; the whole string is encoded as it
  // stands.
  std::string basic = "Basic " + base::Base64Encode("admin:pa:ss");
  struct Case {
    std::string type, credentials;  // credentials as JSON text
    std::vector<std::string> headers;
    std::vector<std::string> want;  // Authorization values the server saw
  } cases[] = {
      {" basic_auth ", R"("admin:pa:ss")", {}, {basic}},
      {"BASIC_AUTH",
       R"({"user":"admin"})",
       {},
       {"Basic"}},  // not a string: empty credential, header still set
      {"Basic_Auth", "", {"authorization: Bearer configured"}, {"Basic"}},
      {"BEARER_TOKEN", R"("")", {}, {}},
      {"BEARER_TOKEN", R"("")", {"authorization: Bearer configured"}, {"Bearer configured"}},
      {"api_token", R"("t0k")", {"Authorization: Bearer configured"}, {"Bearer t0k"}},
      {"NONE", R"("t0k")", {}, {}},
      {"SOMETHING_ELSE", R"("t0k")", {}, {}},
  };
  // The type is matched without regard to case and surrounding spaces. Basic sets the header even
  // when the credential is empty and so replaces a configured one, while an empty bearer token
  // leaves a configured header alone. NONE and unknown types add nothing.
  for (const auto& c : cases) {
    tasks::Auth auth{c.type, base::RawJson(c.credentials)};
    Json echo = Echoed(Run({{"url", "/echo"}, {"method", "GET"}, {"headers", c.headers}}, auth));
    std::vector<std::string> got;
    // Trailing spaces are cut, so "Basic " and "Basic" compare equal whether or not the peer keeps
    // the space after an empty credential.
    for (auto v : HeaderValues(echo, "Authorization"))
      got.push_back(v.substr(0, v.find_last_not_of(' ') + 1));
    EXPECT_EQ(got, c.want) << c.type << " " << c.credentials;
  }
}

TEST_F(UrlCollectorTest, StatusesMapToResults) {
  test::LogCapture logs;
  struct Case {
    std::string path;
    int code;  // 0: no error record
    std::string wantStatus, wantData, wantMessage;
  } cases[] = {
      {"/status/200", 0, "OK", "status 200", ""},
      {"/status/204", 0, "OK", "", ""},
      {"/status/404?api_key=K3Y", 404, "FAILED", "status 404", "Not Found"},
      {"/status/503", 503, "FAILED", "status 503", "Service Unavailable"},
      {"/redirect-to?url=&code=302", 302, "FAILED", "",
       "Found"},  // a redirect without a Location is an answer
  };
  for (const auto& c : cases) {
    // The bearer token is sent in every case so that the search of the log at the end has
    // something to find if it were logged.
    auto out = Run({{"url", Base() + c.path}, {"method", "GET"}},
                   {"BEARER_TOKEN", base::RawJson(R"("s3cr3t-token")")});
    EXPECT_EQ(out.Response.Status, c.wantStatus) << c.path;
    EXPECT_EQ(out.Response.Data, c.wantData) << c.path;
    if (c.code == 0) {
      EXPECT_FALSE(out.Response.Error.has_value()) << c.path;
    } else {
      ASSERT_TRUE(out.Response.Error.has_value()) << c.path;
      EXPECT_EQ(out.Response.Error->Code, c.code);
      EXPECT_EQ(out.Response.Error->Message, c.wantMessage);
    }
  }
  // The counters cover all five runs. With the default policy each request makes a single attempt,
  // even on 503, so both numbers are 5; 200 and 204 are the two successes.
  EXPECT_EQ(n_.requests, 5u);
  EXPECT_EQ(n_.attempts, 5u);
  EXPECT_EQ(n_.success, 2u);
  EXPECT_EQ(n_.failedHTTP, 3u);
  auto failedLines = logs.LinesContaining("URL collector failed response after retries");
  ASSERT_EQ(failedLines.size(), 3u);
  EXPECT_THAT(failedLines[0], HasSubstr("code=404 message=Not Found body=status 404"));
  // The logged URL has the value replaced by "<redacted>", which appears percent-encoded because
  // it stands in a query.
  EXPECT_THAT(failedLines[0], HasSubstr("api_key=%3Credacted%3E"));
  EXPECT_THAT(logs.FindSecrets({"K3Y", "s3cr3t-token"}), IsEmpty());
}

TEST_F(UrlCollectorTest, AttemptLoopRetriesAndCountsFinalFailures) {
  policy_ = {.maxAttempts = 3, .firstWait = std::chrono::milliseconds(1)};
  auto out = Run({{"url", "/status/503"}, {"method", "GET"}});
  EXPECT_EQ(out.Response.Error->Code, 503);
  // Each try counts as an attempt, but the collection counts as failed only once, after the last
  // one.
  EXPECT_EQ(n_.attempts, 3u);
  EXPECT_EQ(n_.failedHTTP, 1u);

  // Nothing listens on this port, so each connection is refused and retried: three more attempts
  // bring the total to 6.
  int closed = test::FreeTcpPort();
  out = Run({{"url", Base(closed) + "/x?token=T0K"}, {"method", "GET"}});
  ASSERT_TRUE(out.Response.Error.has_value());
  EXPECT_EQ(out.Response.Error->Code, 592);
  EXPECT_THAT(out.Response.Error->Message, HasSubstr("transport error: Get \"http://127.0.0.1:"));
  // The transport error quotes the URL, so the token value has to be removed from this text as
  // well.
  EXPECT_THAT(out.Response.Error->Message, ::testing::Not(HasSubstr("T0K")));
  EXPECT_TRUE(out.Response.Data.empty());
  EXPECT_EQ(n_.attempts, 6u);
  EXPECT_EQ(n_.failedTransport, 1u);

  // With no attempts allowed nothing is sent, and the collection ends with its own code 595
  // instead of an empty response.
  policy_.maxAttempts = 0;
  out = Run({{"url", "/status/200"}, {"method", "GET"}});
  EXPECT_EQ(out.Response.Error->Code, 595);
  EXPECT_EQ(out.Response.Error->Message, "exhausted retries");
}

// Covers a space in the method, a space in the path and an IPv6 host without its closing bracket.
// Only the query is encoded for the caller; a bad path is refused. These failures have code 596
// and still count as failedHTTP.
TEST_F(UrlCollectorTest, RequestsThatCannotBeBuiltFailWith596) {
  for (Json params : {Json{{"url", "/x"}, {"method", "BAD METHOD"}}, Json{{"url", "/a b"}, {"method", "GET"}},
                      Json{{"url", "http://[::1/x"}, {"method", "GET"}}}) {
    auto out = Run(params);
    ASSERT_TRUE(out.Response.Error.has_value()) << params.dump();
    EXPECT_EQ(out.Response.Error->Code, 596) << params.dump();
    EXPECT_THAT(out.Response.Error->Message, HasSubstr("request build failed: ")) << params.dump();
  }
  EXPECT_EQ(n_.failedHTTP, 3u);
}

TEST_F(UrlCollectorTest, BodyOfExactlyTheLimitPassesOneByteMoreFails) {
  // The fixture's limit of 1500 ms for a whole request is too tight for a body of 100 MiB, so the
  // real settings are used.
  settings_ = UrlClientSettings();  // the real limit
  client_ = std::make_unique<common::HttpTransport>();
  client_->Init(settings_);
  auto exact = Run({{"url", "/stream/" + std::to_string(kMaxBodyBytes)}, {"method", "GET"}});
  EXPECT_EQ(exact.Response.Status, "OK");
  EXPECT_EQ(exact.Response.Data.size(), kMaxBodyBytes);
  // Frees the 100 MiB body before the next two large ones are fetched.
  exact = {};
  for (const char* path : {"/stream/", "/bytes/"}) {  // without and with a declared length
    auto over = Run({{"url", path + std::to_string(kMaxBodyBytes + 1)}, {"method", "GET"}});
    ASSERT_TRUE(over.Response.Error.has_value()) << path;
    EXPECT_EQ(over.Response.Error->Code, 593);
    EXPECT_EQ(over.Response.Error->Message,
              "read body failed: response body exceeds limit of 104857600 bytes");
    // The part read before the limit is not passed on; a truncated body could be taken for a
    // complete one.
    EXPECT_TRUE(over.Response.Data.empty());
  }
  // Each oversized body counts both as a read error and as a failed request; the exact one adds to
  // neither.
  EXPECT_EQ(n_.readErrors, 2u);
  EXPECT_EQ(n_.failedHTTP, 2u);
}

TEST_F(UrlCollectorTest, RedirectChainsStopAfterTen) {
  auto ten = Run({{"url", "/redirect/9"}, {"method", "GET"}});  // 10 redirects, then the answer
  EXPECT_EQ(Echoed(ten)["path"], "/echo");
  auto eleven = Run({{"url", "/redirect/10"}, {"method", "GET"}});
  ASSERT_TRUE(eleven.Response.Error.has_value());
  // The eleventh redirect is refused by the client itself, so it is a transport error and not an
  // HTTP status.
  EXPECT_EQ(eleven.Response.Error->Code, 592);
  EXPECT_THAT(eleven.Response.Error->Message, HasSubstr("stopped after 10 redirects"));
}

TEST_F(UrlCollectorTest, CredentialsNeverFollowARedirectToAnotherHost) {
  tasks::Auth auth{"BEARER_TOKEN", base::RawJson(R"("s3cr3t")")};
  Json params = {{"method", "POST"}, {"body", "b"}, {"headers", {"X-Api-Key: k3y", "X-Trace: t"}}};
  // The same server under another name is another host.
  for (auto [to, code, keeps] :
       {std::tuple{"http://localhost:" + std::to_string(server_->port()) + "/echo", 307, false},
        std::tuple{Base() + "/echo", 307, true}, std::tuple{std::string("/echo"), 302, true}}) {
    params["url"] = "/redirect-to?code=" + std::to_string(code) + "&url=" + to;
    Json echo = Echoed(Run(params, auth));
    EXPECT_EQ(HeaderValues(echo, "Authorization").size(), keeps ? 1u : 0u) << to;
    // X-Api-Key is treated as a credential just like Authorization and is dropped on a change of
    // host, while the ordinary X-Trace header is still sent.
    EXPECT_EQ(HeaderValues(echo, "X-Api-Key").size(), keeps ? 1u : 0u) << to;
    EXPECT_THAT(HeaderValues(echo, "X-Trace"), ::testing::ElementsAre("t")) << to;
    // A 307 repeats the request with its method and body; after a 302 the POST becomes a GET
    // without a body.
    EXPECT_EQ(echo["method"], code == 307 ? "POST" : "GET") << to;
    EXPECT_EQ(echo["body"], code == 307 ? "b" : "") << to;
  }
}

// A listener whose accept queue holds one connection; nothing accepts from it.
int QuietListener(int& port) {
  uint16_t p = 0;
  int fd = test::BindLoopback(SOCK_STREAM, p);
  // With a backlog of 0 Linux still queues one finished connection; further ones get no answer
  // until somebody accepts.
  listen(fd, 0);
  port = p;
  return fd;
}

TEST_F(UrlCollectorTest, SlowServersMeetEachTimeout) {
  // Connect: the accept queue is filled by two connections nobody accepts.
  int port = 0;
  int listener = QuietListener(port);
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    // Non-blocking, because a blocking connect would hang here itself once the queue is full.
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(c);
  }
  int accepting = 0;
  // Here the TCP connection succeeds, since the kernel completes it without an accept, but the TLS
  // handshake gets no reply. The case shows that the connect time-out covers the handshake too.
  int quiet = QuietListener(accepting);  // accepts in the kernel, never speaks TLS
  struct Case {
    std::string url, want;
  } cases[] = {
      // curl words a connect time-out either way, by where the time ran out.
      {Base(port) + "/x", "Failed to connect to 127\\.0\\.0\\.1 port|Connection timeout after"},
      {"https://127.0.0.1:" + std::to_string(accepting) + "/x", "SSL connection timeout"},
      {Base() + "/stall-headers", "timeout awaiting response headers"},
  };
  // The first two cases run into the connect limit of 400 ms, the third into the header limit of
  // 600 ms. Each expects its own wording, so one limit cannot stand in for another.
  for (const auto& c : cases) {
    auto out = Run({{"url", c.url}, {"method", "GET"}});
    ASSERT_TRUE(out.Response.Error.has_value()) << c.url;
    EXPECT_EQ(out.Response.Error->Code, 592) << c.url;
    EXPECT_THAT(out.Response.Error->Message, ContainsRegex(c.want)) << c.url;
  }
  // The whole request: headers arrive, the body stalls.
  auto body = Run({{"url", "/stall-body"}, {"method", "GET"}});
  ASSERT_TRUE(body.Response.Error.has_value());
  // The headers did arrive, so this is a failure to read the body, 593, and not a transport error,
  // 592. Only the 1500 ms limit for the whole request can end it.
  EXPECT_EQ(body.Response.Error->Code, 593);
  EXPECT_THAT(body.Response.Error->Message, HasSubstr("timed out"));
  for (int fd : fillers) close(fd);
  close(listener);
  close(quiet);
}

TEST_F(UrlCollectorTest, CancellationEndsTheCollection) {
  int seen = ServerStat("requests");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Run blocks until the collection ends, so the cancel has to come from a second thread.
  std::thread canceller([&, cancel = cancel] {
    testsupport::Eventually([&] { return ServerStat("requests") >= seen + 2; });  // the stall and this poll
    cancel();
  });
  auto inFlight = Run({{"url", "/stall-headers"}, {"method", "GET"}}, {}, ctx);
  canceller.join();
  // Unlike the failures above, which fill the response and leave Err ok, a cancelled collection
  // reports Err and has no status.
  EXPECT_TRUE(base::Is(inFlight.Err, base::kCanceled)) << inFlight.Err.message();
  EXPECT_TRUE(inFlight.Response.Status.empty());

  // Cancelled while waiting between attempts.
  policy_ = {.maxAttempts = 3, .firstWait = std::chrono::hours(1)};
  auto [ctx2, cancel2] = base::WithCancel(base::Context::Background());
  seen = ServerStat("requests");
  std::thread canceller2([&, cancel2 = cancel2] {
    // The counter already holds 1 from the first collection, so 2 means that the first attempt of
    // this one has begun. The server is asked only after that.
    testsupport::Eventually([&] { return n_.attempts.load() == 2 && ServerStat("requests") >= seen + 2; });
    cancel2();
  });
  auto waiting = Run({{"url", "/status/503"}, {"method", "GET"}}, {}, ctx2);
  canceller2.join();
  EXPECT_TRUE(base::Is(waiting.Err, base::kCanceled));
  // Both collections count as cancelled. The 503 that the second one had already received does not
  // count as an HTTP failure, because it was not the final result.
  EXPECT_EQ(n_.failedCancel, 2u);
  EXPECT_EQ(n_.attempts, 2u);  // one per collection
  EXPECT_EQ(n_.failedHTTP, 0u);
}

// HTTPS, HTTP/2 and proxies, each against its real peer.
class UrlCollectorTlsTest : public UrlCollectorTest {
 protected:
  void SetUp() override {
    UrlCollectorTest::SetUp();
    // GTEST_SKIP returns only from the base SetUp, so the derived one has to check for itself and
    // stop.
    if (IsSkipped()) return;
    // The machine's outside address goes into the certificates as well, because the proxy test
    // reaches its TLS peer through that address.
    auto pki = test::http::TestPki::Create(test::http::NonLoopbackIPv4());
    if (!pki.ok() && base::Is(pki.error(), test::http::kMissingProgram))
      GTEST_SKIP() << pki.error().message();
    ASSERT_TRUE(pki.ok()) << pki.error().message();
    pki_ = *pki;
  }
  // Starts p with the given certificate and returns the URL of its echo page. The caller owns p
  // and must keep it alive while it uses the URL.
  std::string HttpsEcho(test::http::PeerProcess& p, const test::http::CertPair& cert) {
    EXPECT_TRUE(test::http::StartHttpPeer(p, "127.0.0.1", &cert).ok());
    return "https://127.0.0.1:" + std::to_string(p.port()) + "/echo";
  }
  test::http::TestPki pki_;
};

TEST_F(UrlCollectorTlsTest, CertificatesAreVerified) {
  InitClient(pki_.caFile);
  struct Case {
    const test::http::CertPair* cert;
    std::string want;  // empty: success
  } cases[] = {
      {&pki_.good, ""},
      {&pki_.untrusted, "self-signed certificate"},
      {&pki_.expired, "certificate has expired"},
      {&pki_.wrongHost, "no alternative certificate subject name matches target host name '127.0.0.1'"},
  };
  for (const auto& c : cases) {
    PeerProcess server;
    std::string url = HttpsEcho(server, *c.cert);
    auto out = Run({{"url", url}, {"method", "GET"}});
    if (c.want.empty()) {
      EXPECT_EQ(Echoed(out)["path"], "/echo");
      continue;
    }
    ASSERT_TRUE(out.Response.Error.has_value()) << c.want;
    // A certificate that fails verification ends the request before any HTTP is exchanged, so the
    // code is 592 like other transport errors.
    EXPECT_EQ(out.Response.Error->Code, 592);
    EXPECT_THAT(out.Response.Error->Message, HasSubstr(c.want));
  }
}

TEST_F(UrlCollectorTlsTest, TrustComesFromTheSystemOrSslCertFile) {
  PeerProcess server;
  std::string url = HttpsEcho(server, pki_.good);
  InitClient("", true);
  auto untrusted = Run({{"url", url}, {"method", "GET"}});  // the system roots do not know the test CA
  ASSERT_TRUE(untrusted.Response.Error.has_value());
  EXPECT_THAT(untrusted.Response.Error->Message, HasSubstr("unable to get local issuer certificate"));

  // The variable is needed only while the client is set up: it is removed before the request,
  // which succeeds all the same. Setting it after InitClient would come too late.
  setenv("SSL_CERT_FILE", pki_.caFile.c_str(), 1);
  InitClient("", true);
  unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(Echoed(Run({{"url", url}, {"method", "GET"}}))["path"], "/echo");
}

TEST_F(UrlCollectorTlsTest, RedirectFromHttpsToHttpIsRefused) {
  InitClient(pki_.caFile);
  PeerProcess server;
  std::string https = HttpsEcho(server, pki_.good);
  // Cuts the five characters of "/echo" to get the bare address of the TLS server.
  std::string base = https.substr(0, https.size() - 5);
  // The target is the suite's plain HTTP server. Following the redirect would take a request that
  // began encrypted, here with a bearer token, onto an open connection.
  auto down = Run({{"url", base + "/redirect-to?url=" + Base() + "/echo"}, {"method", "GET"}},
                  {"BEARER_TOKEN", base::RawJson(R"("s3cr3t")")});
  ASSERT_TRUE(down.Response.Error.has_value());
  EXPECT_EQ(down.Response.Error->Code, 592);
  EXPECT_THAT(down.Response.Error->Message, HasSubstr("redirect from https to http refused"));
  // http to https is followed.
  auto up = Run({{"url", Base() + "/redirect-to?url=" + https}, {"method", "GET"}});
  EXPECT_EQ(Echoed(up)["path"], "/echo");
}

TEST_F(UrlCollectorTlsTest, Http2OverTls) {
  InitClient(pki_.caFile);
  PeerProcess front;
  std::string accessLog = test::http::MakeTempDir() + "/access.log";
  // The front ends TLS and HTTP/2 and passes the requests on to the suite's server, which is why
  // the echo page still answers.
  auto err = test::http::StartHttp2Front(front, pki_.good, server_->port(), accessLog);
  if (base::Is(err, test::http::kMissingProgram)) GTEST_SKIP() << err.message();
  ASSERT_TRUE(err.ok()) << err.message();
  std::string url = "https://127.0.0.1:" + std::to_string(front.port()) + "/echo";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Echoed(Run({{"url", url}, {"method", "GET"}}))["path"], "/echo");
  front.Stop();  // flushes the access log
  std::string log = test::http::ReadFile(accessLog);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
  std::istringstream lines(log);
  std::set<std::string> clientPorts;
  // Each line of the log holds the client's port and the protocol agreed in the handshake. Three
  // lines with a single port mean that three requests shared one connection.
  for (std::string port, alpn; lines >> port >> alpn;) {
    clientPorts.insert(port);
    EXPECT_EQ(alpn, "h2");
  }
  EXPECT_EQ(clientPorts.size(), 1u) << log;  // one connection, reused
}

TEST_F(UrlCollectorTlsTest, ProxyFromTheEnvironment) {
  std::string ip = test::http::NonLoopbackIPv4();
  if (ip.empty()) GTEST_SKIP() << "no address besides loopback: proxies are bypassed for loopback targets";
  PeerProcess plain, tls, proxy;
  std::string proxyLog = test::http::MakeTempDir() + "/proxy.log";
  auto err = test::http::StartForwardProxy(proxy, proxyLog);
  if (base::Is(err, test::http::kMissingProgram)) GTEST_SKIP() << err.message();
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_TRUE(test::http::StartHttpPeer(plain, ip).ok());
  ASSERT_TRUE(test::http::StartHttpPeer(tls, ip, &pki_.good).ok());

  std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  // One name is in upper case and the other in lower case, so both spellings are exercised. As
  // with SSL_CERT_FILE, the values are taken up in InitClient and can be removed before the
  // requests.
  setenv("HTTP_PROXY", proxyUrl.c_str(), 1);
  setenv("https_proxy", proxyUrl.c_str(), 1);
  InitClient(pki_.caFile);
  unsetenv("HTTP_PROXY");
  unsetenv("https_proxy");

  Json viaProxy = Echoed(
      Run({{"url", "http://" + ip + ":" + std::to_string(plain.port()) + "/echo"}, {"method", "GET"}}));
  // For plain HTTP the proxy handles the request itself and adds a Via header, which the server
  // echoes back.
  EXPECT_THAT(HeaderValues(viaProxy, "Via"), ::testing::Contains(HasSubstr("tinyproxy")));
  auto tunnelled =
      Run({{"url", "https://" + ip + ":" + std::to_string(tls.port()) + "/echo"}, {"method", "GET"}});
  EXPECT_EQ(Echoed(tunnelled)["path"], "/echo");
  // A tunnelled request is encrypted from end to end, so the proxy cannot mark it and its CONNECT
  // log line is the evidence. The proxy is a separate process and may write that line after the
  // answer has arrived, hence the polling.
  EXPECT_TRUE(testsupport::Eventually([&] {
    return test::http::ReadFile(proxyLog).find("CONNECT " + ip) != std::string::npos;
  })) << test::http::ReadFile(proxyLog);
  // Loopback targets go direct.
  Json direct = Echoed(Run({{"url", "/echo"}, {"method", "GET"}}));
  // The same client still has both proxies configured, so a missing Via means that it went past
  // them for 127.0.0.1.
  EXPECT_THAT(HeaderValues(direct, "Via"), IsEmpty());
}

}  // namespace
}  // namespace inventory_agent::collectors::url
