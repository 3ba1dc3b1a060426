// The configuration document's defaults and JSON rules.
#include "plugins/inventory_agent/agent/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "plugins/inventory_agent/common/redact.h"

namespace inventory_agent::agent {
namespace {

using nlohmann::json;

// Builds a fresh document on every call, so a test can change its copy freely. The id "42" comes
// back as agentId in each default target URL.
InventoryAgentConfig defaults() {
  InventoryAgentConfig doc;
  doc.SetDefaultConfig("42");
  return doc;
}

// Tests look at the document through its JSON form, which also shows which keys are left out. If
// encoding fails, the failure is recorded and a JSON null is returned, so the error result is
// never dereferenced.
json encoded(const InventoryAgentConfig& doc) {
  base::Result<std::string> text = base::EncodeJson(doc);
  EXPECT_TRUE(text.ok());
  return json::parse(text.ok() ? *text : "null");
}

TEST(ConfigDocument, DefaultsFillEverySectionWithTheLocalEndpoints) {
  json j = encoded(defaults());
  EXPECT_EQ(j["configVersion"], "");
  EXPECT_EQ(j["tasksVersion"], "");
  EXPECT_FALSE(j.contains("tasks"));
  const json& a = j["agentConfig"];
  EXPECT_EQ(a["common"], json::object());  // verbose false and no JWT are left out
  EXPECT_EQ(a["configFetcher"]["method"], "POST");
  EXPECT_EQ(a["configFetcher"]["pollInterval"], "1m");
  EXPECT_EQ(a["statsPusher"]["sendInterval"], "5m");
  EXPECT_EQ(a["sentry"]["enabled"], true);
  EXPECT_EQ(a["sentry"]["timeoutMs"], 10000);
  const json& pub = a["featuresConfig"]["tasksConfig"]["publisher"];
  EXPECT_EQ(pub["method"], "POST");
  // The targets are pointers into j, so j must outlive the loop and must not be changed while the
  // table is in use.
  struct Case {
    const json* target;
    const char* basePath;
    const char* tail;
  } cases[] = {
      {&a["configFetcher"]["targetUrl"], "/control", "/remote-collection/config/{{.AgentId}}"},
      {&a["statsPusher"]["targetUrl"], "/control", "/remote-collection/stats/{{.AgentId}}"},
      {&a["sentry"]["targetUrl"], "/control", "/v1/inventory/sentry/{{.AgentId}}"},
      {&pub["targetUrl"], "/data", "/remote-collection/data/{{.AgentId}}"},
  };
  for (const Case& c : cases) {
    const json& t = *c.target;
    EXPECT_EQ(t["scheme"], "http");
    EXPECT_EQ(t["host"], "localhost");
    EXPECT_EQ(t["port"], 8778);
    EXPECT_EQ(t["agentId"], "42");
    EXPECT_EQ(t["basePath"], c.basePath);
    // The format keeps the {{.AgentId}} placeholder unexpanded, with the id held separately in
    // agentId. Only the tail is compared, so the start of the format is left open.
    std::string format = t["urlFormat"];
    EXPECT_TRUE(format.ends_with(c.tail)) << format;
  }
}

TEST(ConfigDocument, FileKeysReplaceDefaultsAndNullRemovesASection) {
  struct Case {
    const char* name;
    const char* file;
    // Receives the document after decoding and encoding it again. The parameter is const, and
    // operator[] on a const json needs the key to exist, so keys that may be left out are tested
    // with contains().
    std::function<void(const json&)> check;
  };
  // Each text is decoded on top of a document that already holds the defaults, so a key changes
  // only its own leaf. With pollInterval "2m", the fetcher's method and port and the statsPusher
  // interval keep their default values.
  const Case cases[] = {
      {"one interval keeps every other default, the fetcher's URL too",
       R"({"agentConfig": {"configFetcher": {"pollInterval": "2m"}}})",
       [](const json& j) {
         EXPECT_EQ(j["agentConfig"]["configFetcher"]["pollInterval"], "2m");
         EXPECT_EQ(j["agentConfig"]["configFetcher"]["method"], "POST");
         EXPECT_EQ(j["agentConfig"]["configFetcher"]["targetUrl"]["port"], 8778);
         EXPECT_EQ(j["agentConfig"]["statsPusher"]["sendInterval"], "5m");
       }},
      {"a nested endpoint field merges into the default endpoint",
       R"({"agentConfig": {"sentry": {"targetUrl": {"port": 9999}, "timeoutMs": 0}}})",
       [](const json& j) {
         EXPECT_EQ(j["agentConfig"]["sentry"]["targetUrl"]["port"], 9999);
         EXPECT_EQ(j["agentConfig"]["sentry"]["targetUrl"]["host"], "localhost");
         EXPECT_FALSE(j["agentConfig"]["sentry"].contains("timeoutMs"));  // 0 is left out
       }},
      {"a null section is absent and written as null",
       R"({"agentConfig": {"statsPusher": null, "featuresConfig": null}})",
       [](const json& j) {
         EXPECT_TRUE(j["agentConfig"]["statsPusher"].is_null());
         EXPECT_TRUE(j["agentConfig"]["featuresConfig"].is_null());
         EXPECT_EQ(j["agentConfig"]["sentry"]["method"], "POST");
       }},
      {"a null agentConfig removes it", R"({"configVersion": "v1", "agentConfig": null})",
       [](const json& j) {
         EXPECT_FALSE(j.contains("agentConfig"));
         EXPECT_EQ(j["configVersion"], "v1");
       }},
      {"missing and null task lists are absent", R"({"tasks": null})",
       [](const json& j) { EXPECT_FALSE(j.contains("tasks")); }},
      {"an empty task list is a list", R"({"tasks": []})",
       [](const json& j) { EXPECT_EQ(j["tasks"], json::array()); }},
      {"unknown keys are ignored", R"({"future": 1, "agentConfig": {"common": {"verbose": true, "x": 2}}})",
       [](const json& j) { EXPECT_EQ(j["agentConfig"]["common"]["verbose"], true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts again from the defaults, so a section set to null by one case is present for the
    // next.
    InventoryAgentConfig doc = defaults();
    ASSERT_TRUE(DecodeConfigDocument(c.file, doc).ok());
    c.check(encoded(doc));
  }
}

TEST(ConfigDocument, HeaderMapsGainTheFileEntries) {
  InventoryAgentConfig doc = defaults();
  // The three names cover the three ways to merge: X-Kept is only in the document, X-Over is in
  // both, and X-Added comes only from the file.
  doc.Agent->ConfigFetcher->TargetURL->HTTPHeaders = {{"X-Kept", "a"}, {"X-Over", "old"}};
  doc.Agent->Features->TasksConfig->Publisher->TargetURL.HTTPHeaders = {{"X-Pub", "p"}};
  ASSERT_TRUE(DecodeConfigDocument(R"({"agentConfig": {
      "configFetcher": {"targetUrl": {"httpHeaders": {"X-Over": "new", "X-Added": "b"}}},
      "featuresConfig": {"tasksConfig": {"publisher": {"targetUrl": {"httpHeaders": null}}}}}})",
                                   doc)
                  .ok());
  using Map = std::map<std::string, std::string>;
  // The result is the union of both maps, with the file winning on X-Over, so "old" becomes "new"
  // while X-Kept stays although the file does not mention it.
  EXPECT_EQ(doc.Agent->ConfigFetcher->TargetURL->HTTPHeaders,
            (Map{{"X-Added", "b"}, {"X-Kept", "a"}, {"X-Over", "new"}}));
  // null clears the map.
  EXPECT_TRUE(doc.Agent->Features->TasksConfig->Publisher->TargetURL.HTTPHeaders.empty());
}

TEST(ConfigDocument, BadTextLeavesTheDocumentAlone) {
  // The texts fail at different depths: no JSON at all, a string where a nested bool is expected,
  // an array as the top level, and an object where the task list should be.
  for (const char* text : {"not json", R"({"agentConfig": {"common": {"verbose": "yes"}}})", "[1,2]",
                           R"({"tasks": {"taskId": "x"}})"}) {
    InventoryAgentConfig doc = defaults();
    // The default configVersion is empty, so this value would show a decoder that reset the
    // document as well as one that overwrote it.
    doc.ConfigVersion = "kept";
    EXPECT_FALSE(DecodeConfigDocument(text, doc).ok()) << text;
    EXPECT_EQ(doc.ConfigVersion, "kept");
    // Compares the whole encoding with a second document prepared the same way, so a field applied
    // before the error was found would show up wherever it is.
    EXPECT_EQ(encoded(doc), [] {
      InventoryAgentConfig d = defaults();
      d.ConfigVersion = "kept";
      return encoded(d);
    }());
  }
}

TEST(ConfigDocument, RedactedTextMasksEverySecret) {
  InventoryAgentConfig doc = defaults();
  // Plants secrets in three kinds of places: the JWT, the value of an HTTP header and the SNMP
  // credentials. Each has its own text, so a failure tells which one leaked.
  ASSERT_TRUE(DecodeConfigDocument(R"({"agentConfig": {"common": {"jwtToken": "jwt-SECRET-1"},
      "configFetcher": {"targetUrl": {"httpHeaders": {"X-Api-Token": "hdr-SECRET-2"}}}},
      "tasks": [{"taskId": "t", "taskType": "periodic", "cadenceSec": 60,
                 "auth": {"type": "snmp", "credentials": {"community": "comm-SECRET-3",
                          "authPass": "auth-SECRET-4", "privPass": "priv-SECRET-5"}},
                 "collectionTaskList": [{"id": "c", "type": "test", "params": {}}]}]})",
                                   doc)
                  .ok());
  const std::string text = RedactedConfigText(doc);
  for (const char* secret :
       {"jwt-SECRET-1", "hdr-SECRET-2", "comm-SECRET-3", "auth-SECRET-4", "priv-SECRET-5"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  EXPECT_NE(text.find(R"(\u003credacted\u003e:len=12)"), std::string::npos) << text;  // escaped as in JSON
  EXPECT_NE(text.find("\n\t"), std::string::npos);                                    // indented with tabs
}

// The text built task by task is the text of the whole document redacted in
// one piece, and its one-line form is that text parsed and printed compactly.
TEST(ConfigDocument, RedactedTextMatchesTheWholeDocumentRedactedAtOnce) {
  // A template in which ID stands for the task's index. It mixes secrets under known keys, a token
  // inside free text and a password in nested arrays with characters that need care when escaped,
  // so that any difference in escaping between the two ways of building the text becomes visible.
  const std::string task = R"({"taskId": "t-ID", "taskType": "periodic", "cadenceSec": 60,
      "auth": {"type": "snmp", "credentials": {"community": "c-ID", "authPass": "a<&>-ID"}},
      "collectionTaskList": [{"id": "c", "type": "test", "params": {
          "note": "token=tok-ID \u2028 \"q\" \\ <b>", "deep": [[{"password": "p-ID"}], []], "n": 1.5}}]})";
  auto tasks = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      std::string t = task;
      // Replaces each ID with the index, so for i = 2 "t-ID" becomes "t-2". The search is
      // case-sensitive and leaves keys such as taskId alone, and it ends because the digits put in
      // never form a new ID.
      for (size_t at; (at = t.find("ID")) != std::string::npos;) t.replace(at, 2, std::to_string(i));
      out += (i == 0 ? "" : ",") + t;
    }
    return R"({"configVersion": "v<1>", "tasks": [)" + out + "]}";
  };
  // Covers an absent, a null and an empty list, then one and three tasks, because text joined task
  // by task can differ at the brackets and at the commas.
  const std::vector<std::string> texts = {"{}", R"({"tasks": null})", tasks(0), tasks(1), tasks(3)};
  for (const std::string& text : texts) {
    InventoryAgentConfig doc = defaults();
    ASSERT_TRUE(DecodeConfigDocument(text, doc).ok()) << text;
    base::Result<std::string> whole = base::EncodeJson(doc);
    ASSERT_TRUE(whole.ok());
    // Redacting the complete encoding in one go serves as the reference for the text under test.
    const std::string expected = common::RedactJSON(*whole);
    const std::string got = RedactedConfigText(doc);
    EXPECT_EQ(got, expected) << text;
    // ordered_json keeps the keys in the order of the text, whereas plain json would sort them and
    // the compact forms could differ for that reason alone.
    EXPECT_EQ(CompactConfigText(got), nlohmann::ordered_json::parse(expected).dump()) << text;
  }
}

}  // namespace
}  // namespace inventory_agent::agent
