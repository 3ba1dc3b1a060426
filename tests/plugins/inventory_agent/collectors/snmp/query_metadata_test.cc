/*
 * Checks how the outcome of a query is reported: ClassifySnmpError turns an error into a status
 * word, and QueryMetadataJson writes the counters, status and times as JSON. The time checks set
 * TZ for the whole process and call tzset after each change, because the local offset is part of
 * the text.
 */
#include "plugins/inventory_agent/collectors/snmp/query_metadata.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "snmp/session.h"

namespace inventory_agent::collectors::snmp {
namespace {

TEST(ClassifySnmpErrorTest, MapsTheEngineSentinelsToStatus) {
  // Puts two layers of text around the sentinel, as an error has after passing up through the
  // query, so the classifier must find the sentinel inside the chain.
  auto wrapped = [](const base::Error& sentinel, const std::string& text) {
    base::Error engine = base::Error::Wrap(sentinel, text);
    return base::Wrapf(engine, "device_import: query: snmp: BulkWalkColumns: 1.3.6: {}", engine);
  };
  struct Case {
    base::Error err;
    const char* status;
  } cases[] = {
      {wrapped(::snmp::kErrTimeout, "request timeout (after 2 retries)"), "ERROR_TIMEOUT"},
      {wrapped(::snmp::kErrAuthentication, "snmp: authentication failure: wrong digest"), "ERROR_CREDS"},
      {wrapped(::snmp::kErrNoSuchHost, "error establishing connection to host: lookup nohost: no such host"),
       "ERROR_TARGET"},
      {base::Errorf("snmp: GET error NoSuchName (index 1)"), "ERROR_OTHER"},
      // Texts alone decide nothing: a handler's complaint about a value is not a timeout.
      {base::Errorf("custom_oid: value \"auth timeout\" is not a number"), "ERROR_OTHER"},
      {base::Errorf("lookup x: no such host"), "ERROR_OTHER"},
      {base::kDeadlineExceeded, "ERROR_OTHER"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifySnmpError(c.err), c.status) << c.err.message();
  EXPECT_EQ(ClassifySnmpError(base::Error()), "OK");
}

TEST(QueryMetadataJsonTest, KeysInOrderAndTimesInRfc3339) {
  setenv("TZ", "UTC", 1);
  tzset();
  QueryMetadata m;
  m.RequestCount = 3;
  m.OidsReceived = m.OidsBound = 7;
  m.QueryTimeMs = 12;
  m.Status = "OK";
  // The fraction loses its trailing zeros: 250 ms prints as ".25", and the whole second below
  // prints none.
  m.StartedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) +
                                                      std::chrono::milliseconds(250));
  m.CompletedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1700000001));
  EXPECT_EQ(QueryMetadataJson(m).dump(),
            R"({"requestCount":3,"responseCount":0,"oidsRequested":0,"oidsReceived":7,"oidsBound":7,)"
            R"("bytesSent":0,"bytesReceived":0,"queryTimeMs":12,"status":"OK",)"
            R"("startedAt":"2023-11-14T22:13:20.25Z","completedAt":"2023-11-14T22:13:21Z"})");
  // The key appears only once there is a message; the dump above has no errorMessage.
  m.ErrorMessage = "boom";
  EXPECT_EQ(QueryMetadataJson(m)["errorMessage"], "boom");

  setenv("TZ", "UTC-02:30", 1);  // POSIX sign: 2h30 east of UTC
  tzset();
  // 22:13:21 UTC plus 2:30 passes midnight, so the date moves on as well.
  EXPECT_EQ(FormatRfc3339Local(m.CompletedAt), "2023-11-15T00:43:21+02:30");
  // Drops the test's zone again, so that later tests in this process do not inherit the offset.
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace inventory_agent::collectors::snmp
