#!/usr/bin/env python3
"""The demo's result lines: one small result of every collection type, failed
results, and records of odd shapes, through the printer the demo uses."""
import io
import json
import os
import sys
import unittest
from contextlib import redirect_stdout

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "scripts", "demo.d"))
import demo  # noqa: E402  (the demo's own printer, found through the path above)

META = {"requestCount": 3, "responseCount": 3, "queryTimeMs": 12, "status": "OK"}


def item(cid, data):
    return {"id": cid, "time": 1, "status": "OK", "data": data if isinstance(data, str) else json.dumps(data)}


DOC = {"tasks": [
    {"taskId": "t", "taskType": "periodic", "collectionTaskList": [
        {"id": "test", "type": "test"},
        {"id": "pano", "type": "panorama"},
        {"id": "url", "type": "URL"},
        {"id": "oid", "type": "SNMP", "params": {"type": "custom_oid"}},
        {"id": "met", "type": "SNMP", "params": {"type": " Device_Metrics "}},
        {"id": "ifm", "type": "SNMP", "params": {"type": "interface_metrics"}},
        {"id": "imp", "type": "SNMP", "params": {"type": "device_import"}},
        {"id": "dis", "type": "SNMP", "params": {"type": "device_discovery"}},
    ]}]}

DEVICE = {"target": "10.0.0.1", "port": 161, "sampleTimestampMs": 1,
          "deviceInfo": {"sysName": "core-sw", "lldpLocChassis": {}, "cdpGlobalDevice": {}},
          "interfaces": {"readFromCache": False, "ifName": {"1": "lo", "2": "eth0"}},
          "lldp": {"readFromCache": False, "lldpRemChassisId": {"2": "aa:bb"}},
          "snmpMeta": META}


class ResultLines(unittest.TestCase):
    def test_every_collection_type(self):
        kinds = demo.kinds_by_collection(DOC)
        cases = [
            (item("test", {"seq": 4, "ts": "x", "tsMs": 1, "collectionId": "test", "label": "demo"}),
             "t / test  [test]  OK  trace line seq 4, label 'demo'"),
            (item("pano", "panorama dummy response"), "[panorama]  OK  'panorama dummy response'"),
            (item("url", "<html>hello</html>"), "[URL]  OK  18 bytes: '<html>hello</html>'"),
            (item("oid", {"target": "h", "port": 161, "results": [
                {"oid": "1.3.6.1.2.1.1.5.0", "type": "OctetString", "value": "core-sw"}], "snmpMeta": META}),
             "[SNMP/custom_oid]  OK  1 OIDs, first 1.3.6.1.2.1.1.5.0 = 'core-sw'; snmp OK, 3 requests, 12 ms"),
            (item("met", {"target": "h", "uptimeSeconds": 360, "hrProcessorLoad": {"196608": 10, "196609": 30},
                          "hrStorageDescr": {"1": "RAM", "2": "/"}, "snmpMeta": META}),
             "[SNMP/device_metrics]  OK  uptime 360 s, CPU load avg 20% over 2 CPUs, 2 storage rows"),
            (item("ifm", {"interfaces": [
                {"ifIndex": 1, "octets": {"inAbs": 100, "outAbs": 5, "inDelta": 40, "outDelta": 0}},
                {"ifIndex": 2, "octets": {"inAbs": 50, "inDelta": 2}}], "snmpMeta": META}),
             "[SNMP/interface_metrics]  OK  2 interfaces, octets in 150 (+42 since the last run)"),
            (item("imp", DEVICE),
             "[SNMP/device_import]  OK  sysName 'core-sw', 2 interfaces, 1 LLDP neighbours; snmp OK"),
            (item("dis", {"sampleTimestampMs": 1, "devices": [DEVICE, DEVICE, DEVICE, DEVICE],
                          "credentiallessDevices": [{"address": "10.0.0.9"}], "snmpMeta": META}),
             "[SNMP/device_discovery]  OK  4 devices (core-sw, core-sw, core-sw and 1 more), 1 without credentials"),
        ]
        for it, want in cases:
            with self.subTest(it["id"]):
                self.assertIn(want, demo.result_line("t", it, kinds))

    def test_failures_and_odd_results(self):
        kinds = demo.kinds_by_collection(DOC)
        cases = [
            ({"id": "imp", "status": "FAILED", "error": {"code": 594, "message": "device_import: timeout"},
              "data": json.dumps({"snmpMeta": META})},
             "[SNMP/device_import]  FAILED  error 594: device_import: timeout"),
            ({"id": "gone", "status": "CANCELLED", "error": {"code": 597}}, "[?]  CANCELLED  error 597: "),
            (item("met", "not json"), "[SNMP/device_metrics]  OK  uptime 0 s, no CPU table, 0 storage rows"),
            (item("ifm", {"interfaces": [5, {"octets": "x"}], "snmpMeta": "x"}),
             "[SNMP/interface_metrics]  OK  2 interfaces, octets in 0; "),
            (item("dis", {"devices": "many"}), "0 devices (), 0 without credentials"),
            (item("imp", [1, 2]), "sysName '?', 0 interfaces"),
            (item("unknown-id", "abc"), "[?]  OK  3 bytes of data"),
        ]
        for it, want in cases:
            with self.subTest(want):
                self.assertIn(want, demo.result_line("t", it, kinds))

    def test_records_count_cycles_per_task(self):
        posted = {"t": 0}
        out = io.StringIO()
        with redirect_stdout(out):
            for line in ["", "{", "[]", json.dumps({"endpoint": "config", "time": "2026-12-21T04:05:00.1Z", "auth": "agent",
                                     "status": 200, "body": {}}),
                         json.dumps({"endpoint": "stats", "time": "2026-12-21T04:05:01.1Z", "status": 200,
                                     "body": [{"name": "a", "value": 1}]}),
                         json.dumps({"endpoint": "sentry", "time": "2026-12-21T04:05:02.1Z", "status": 401,
                                     "body": {"eventType": "error"}}),
                         json.dumps({"endpoint": "data", "body": "x"}),
                         json.dumps({"endpoint": "data", "time": "2026-12-21T04:05:06.1Z",
                                     "body": {"id": "t", "data": [item("test", {"seq": 1}), 7]}}),
                         json.dumps({"endpoint": "data", "body": {"id": "other", "data": None}})]:
                demo.handle_record(line, demo.kinds_by_collection(DOC), posted)
        self.assertEqual(posted, {"t": 1})
        self.assertEqual(out.getvalue(), "04:05:00  (config fetch, auth agent: status 200)\n"
                                         "04:05:01  (stats push of 1 counters: status 200)\n"
                                         "04:05:02  (event error: status 401)\n"
                                         "04:05:06  t / test  [test]  OK  trace line seq 1\n")


class Placeholders(unittest.TestCase):
    def test_fill(self):
        subst = {"SNMP_PORT": 1161, "WORK": "/w", "V2C_COMMUNITY": "c"}
        doc = {"port": "@SNMP_PORT@", "file": "@WORK@/t.jsonl", "list": ["@V2C_COMMUNITY@", 3],
               "text": "port @SNMP_PORT@"}
        self.assertEqual(demo.fill(doc, subst),
                         {"port": 1161, "file": "/w/t.jsonl", "list": ["c", 3], "text": "port 1161"})
        with self.assertRaises(SystemExit):
            demo.fill({"x": "@NOPE@"}, subst)

    def test_demo_document_fills(self):
        with open(os.path.join(ROOT, "scripts", "demo.d", "document.json")) as f:
            doc = json.load(f)
        subst = {k: "x" for k in ("WORK", "V2C_COMMUNITY", "V3_USER", "V3_AUTH_PASS", "V3_PRIV_PASS")}
        subst.update(SNMP_PORT=1161, HTTPS_PORT=8443)
        filled = demo.fill(doc, subst)
        self.assertNotIn("@", json.dumps(filled))
        kinds = demo.kinds_by_collection(filled)
        for kind in kinds.values():
            self.assertIn(kind, demo.SUMMARIES)


if __name__ == "__main__":
    unittest.main()
