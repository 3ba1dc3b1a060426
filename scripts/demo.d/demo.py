#!/usr/bin/env python3
"""The demo's helper: prepares the files the demo's processes read, and prints
a short line per task result as backend-sim records it.

  demo.py prepare --document D --work W --backend-port P --snmp-port S --https-port H [--preload JWT]
  demo.py follow --records R --document W/document.json [--cycles N] [--timeout SEC] [--watch-pid PID]

prepare writes into W: document.json (the demo document with its placeholders
filled, served by backend-sim), agent-config.json (the agent's local
configuration: backend URLs on backend-sim; with --preload also the task list
and the JWT backend-sim will accept, so the first cycle need not wait for the
first fetch) and identity.json.
Placeholders are whole JSON strings or parts of strings: "@WORK@",
"@SNMP_PORT@" and "@HTTPS_PORT@" (numbers when they are the whole string),
"@V2C_COMMUNITY@", "@V3_USER@", "@V3_AUTH_PASS@", "@V3_PRIV_PASS@"; the
values of the last four come from the DEMO_* settings in the environment.

follow reads backend-sim's records file (one JSON object per line) as it
grows, prints one line per collection result posted to the data endpoint and
ends once every periodic task of the document has posted N times (never when
N is 0), when PID has ended, or after SEC seconds without reaching N.
"""
import argparse
import json
import os
import re
import signal
import sys
import time

PLACEHOLDER = re.compile(r"@([A-Z0-9_]+)@")


def fill(value, subst):
    """The document with every placeholder replaced; unknown ones are errors."""
    if isinstance(value, dict):
        return {k: fill(v, subst) for k, v in value.items()}
    if isinstance(value, list):
        return [fill(v, subst) for v in value]
    if isinstance(value, str):
        whole = PLACEHOLDER.fullmatch(value)
        if whole and isinstance(subst.get(whole.group(1)), int):
            return subst[whole.group(1)]

        def one(m):
            if m.group(1) not in subst:
                raise SystemExit(f"demo: unknown placeholder {m.group(0)} in the document")
            return str(subst[m.group(1)])

        return PLACEHOLDER.sub(one, value)
    return value


def prepare(args):
    env = os.environ
    subst = {
        "WORK": args.work,
        "SNMP_PORT": args.snmp_port,
        "HTTPS_PORT": args.https_port,
        "V2C_COMMUNITY": env["DEMO_V2C_COMMUNITY"],
        "V3_USER": env["DEMO_V3_USER"],
        "V3_AUTH_PASS": env["DEMO_V3_AUTH_PASS"],
        "V3_PRIV_PASS": env["DEMO_V3_PRIV_PASS"],
    }
    with open(args.document) as f:
        doc = fill(json.load(f), subst)

    def url(base):
        return {"scheme": "http", "host": "127.0.0.1", "port": args.backend_port, "basePath": base}

    local = {
        "agentConfig": {
            "common": {"verbose": False},
            "configFetcher": {"targetUrl": url("/control"), "pollInterval": "30s"},
            "statsPusher": {"targetUrl": url("/control"), "sendInterval": "1m"},
            "sentry": {"targetUrl": url("/control")},
            "featuresConfig": {"tasksConfig": {"publisher": {"targetUrl": url("/data")}}},
        }
    }
    if args.preload:
        local["agentConfig"]["common"]["jwtToken"] = args.preload
        local["configVersion"] = doc.get("configVersion", "")
        local["tasksVersion"] = doc.get("tasksVersion", "")
        local["tasks"] = doc.get("tasks", [])
    identity = {"agent_id": int(env["DEMO_AGENT_ID"]), "agent_token": env["DEMO_AGENT_TOKEN"]}
    for name, content in (("document.json", doc), ("agent-config.json", local), ("identity.json", identity)):
        path = os.path.join(args.work, name)
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            json.dump(content, f, indent=2)
            f.write("\n")


# ---- the summary of one result, per collection type ----


def count(v):
    return len(v) if isinstance(v, (list, dict)) else 0


def snmp_meta(data):
    m = data.get("snmpMeta") if isinstance(data, dict) else None
    if not isinstance(m, dict):
        return ""
    return f"snmp {m.get('status', '?')}, {m.get('requestCount', '?')} requests, {m.get('queryTimeMs', '?')} ms"


def sum_counters(rows, key, field):
    total = 0
    for r in rows:
        c = r.get(key) if isinstance(r, dict) else None
        if isinstance(c, dict) and isinstance(c.get(field), int):
            total += c[field]
    return total


def device_line(d):
    info = d.get("deviceInfo") if isinstance(d.get("deviceInfo"), dict) else {}
    ifs = d.get("interfaces") if isinstance(d.get("interfaces"), dict) else {}
    names = ifs.get("ifName") or ifs.get("ifDescr") or {}
    parts = [f"sysName {info.get('sysName', '?')!r}"]
    if info.get("sysDescr"):
        parts.append(f"model {str(info['sysDescr'])[:40]!r}")
    parts.append(f"{count(names)} interfaces")
    addrs = d.get("addresses")
    if isinstance(addrs, dict):
        parts.append(f"{max([count(v) for v in addrs.values()] or [0])} addresses")
    elif isinstance(addrs, list):
        parts.append(f"{len(addrs)} addresses")
    for key, column, label in (("lldp", "lldpRemChassisId", "LLDP"), ("cdp", "cdpCacheDeviceId", "CDP")):
        if isinstance(d.get(key), dict):
            parts.append(f"{count(d[key].get(column))} {label} neighbours")
    return ", ".join(parts)


def summarize_test(data, raw):
    return f"trace line seq {data.get('seq', '?')}" + (f", label {data['label']!r}" if "label" in data else "")


def summarize_custom_oid(data, raw):
    results = data.get("results") or []
    first = ""
    if results and isinstance(results[0], dict):
        r = results[0]
        first = f", first {r.get('oid', '?')} = {str(r.get('textValue') or r.get('value', ''))[:40]!r}"
    return f"{len(results)} OIDs{first}; {snmp_meta(data)}"


def summarize_device_metrics(data, raw):
    loads = [v for v in (data.get("hrProcessorLoad") or {}).values() if isinstance(v, int)]
    cpu = f"CPU load avg {sum(loads) / len(loads):.0f}% over {len(loads)} CPUs" if loads else "no CPU table"
    return (f"uptime {data.get('uptimeSeconds', 0)} s, {cpu}, "
            f"{count(data.get('hrStorageDescr'))} storage rows; {snmp_meta(data)}")


def summarize_interface_metrics(data, raw):
    rows = data.get("interfaces") or []
    line = f"{len(rows)} interfaces, octets in {sum_counters(rows, 'octets', 'inAbs')}"
    deltas = sum_counters(rows, "octets", "inDelta")
    if any(isinstance(r, dict) and isinstance(r.get("octets"), dict) and "inDelta" in r["octets"] for r in rows):
        line += f" (+{deltas} since the last run)"
    return f"{line}; {snmp_meta(data)}"


def summarize_device_import(data, raw):
    return f"{device_line(data)}; {snmp_meta(data)}"


def summarize_device_discovery(data, raw):
    devices = [d for d in (data.get("devices") or []) if isinstance(d, dict)]
    names = [str((d.get("deviceInfo") or {}).get("sysName", d.get("target", "?"))) for d in devices[:3]]
    more = f" and {len(devices) - 3} more" if len(devices) > 3 else ""
    return (f"{len(devices)} devices ({', '.join(names)}{more}), "
            f"{count(data.get('credentiallessDevices'))} without credentials; {snmp_meta(data)}")


def summarize_url(data, raw):
    return f"{len(raw)} bytes: {raw[:60]!r}"


def summarize_panorama(data, raw):
    return repr(raw[:60])


SUMMARIES = {
    "test": summarize_test,
    "panorama": summarize_panorama,
    "URL": summarize_url,
    "SNMP/custom_oid": summarize_custom_oid,
    "SNMP/device_metrics": summarize_device_metrics,
    "SNMP/interface_metrics": summarize_interface_metrics,
    "SNMP/device_import": summarize_device_import,
    "SNMP/device_discovery": summarize_device_discovery,
}


def kinds_by_collection(doc):
    """collection id -> (task id, kind) where kind is "test", "URL", "SNMP/device_import" ..."""
    out = {}
    for task in doc.get("tasks") or []:
        for ci in task.get("collectionTaskList") or []:
            kind = str(ci.get("type", "?"))
            params = ci.get("params")
            if kind == "SNMP" and isinstance(params, dict):
                kind += "/" + str(params.get("type", "?")).strip().lower()
            out[str(ci.get("id"))] = kind
    return out


def result_line(task_id, item, kinds):
    cid = str(item.get("id", "?"))
    kind = kinds.get(cid, "?")
    status = str(item.get("status", "?"))
    raw = item.get("data") if isinstance(item.get("data"), str) else ""
    if status != "OK":
        err = item.get("error") if isinstance(item.get("error"), dict) else {}
        detail = f"error {err.get('code', '?')}: {str(err.get('message', ''))[:160]}"
    else:
        try:
            data = json.loads(raw) if raw else {}
        except ValueError:
            data = None
        summarize = SUMMARIES.get(kind)
        if summarize is None:
            detail = f"{len(raw)} bytes of data"
        else:
            try:
                detail = summarize(data if isinstance(data, dict) else {}, raw)
            except (TypeError, ValueError, AttributeError) as e:
                detail = f"{len(raw)} bytes of data (summary failed: {e})"
    return f"{task_id} / {cid}  [{kind}]  {status}  {detail}"


def follow(args):
    signal.signal(signal.SIGINT, lambda *_: sys.exit(130))
    with open(args.document) as f:
        doc = json.load(f)
    kinds = kinds_by_collection(doc)
    periodic = {str(t.get("taskId")) for t in doc.get("tasks") or [] if t.get("taskType") == "periodic"}
    posted = {t: 0 for t in periodic}
    deadline = time.monotonic() + args.timeout if args.timeout > 0 else None
    pending = ""
    with open(args.records, "a+") as f:
        f.seek(0)
        while True:
            chunk = f.read()
            if chunk:
                pending += chunk
                *lines, pending = pending.split("\n")
                for line in lines:
                    handle_record(line, kinds, posted)
                if args.cycles > 0 and posted and min(posted.values()) >= args.cycles:
                    return 0
                continue
            if args.watch_pid and not alive(args.watch_pid):
                print("demo: the agent has ended", file=sys.stderr)
                return 1
            if deadline is not None and time.monotonic() > deadline:
                print(f"demo: no {args.cycles} results from every periodic task within {args.timeout} s",
                      file=sys.stderr)
                return 1
            time.sleep(0.2)


def handle_record(line, kinds, posted):
    try:
        rec = json.loads(line)
    except ValueError:
        return
    if not isinstance(rec, dict):
        return
    clock = str(rec.get("time", ""))[11:19]
    body = rec.get("body")
    if rec.get("endpoint") != "data":
        line = backend_call_line(rec)
        if line:
            print(f"{clock}  {line}", flush=True)
        return
    if not isinstance(body, dict):
        return
    task_id = str(body.get("id", "?"))
    if task_id in posted:
        posted[task_id] += 1
    for item in body.get("data") or []:
        if isinstance(item, dict):
            print(f"{clock}  {result_line(task_id, item, kinds)}", flush=True)


def backend_call_line(rec):
    """A line for the agent's other backend calls: fetches, pushes, events."""
    endpoint, status, body = rec.get("endpoint"), rec.get("status", "?"), rec.get("body")
    auth = rec.get("auth", "?")
    if endpoint == "config":
        return f"(config fetch, auth {auth}: status {status})"
    if endpoint == "stats":
        return f"(stats push of {count(body)} counters: status {status})"
    if endpoint == "sentry":
        kind = body.get("eventType", "?") if isinstance(body, dict) else "?"
        return f"(event {kind}: status {status})"
    return ""


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    # A child that has ended but not been reaped is a zombie.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    pr = sub.add_parser("prepare")
    pr.add_argument("--document", required=True)
    pr.add_argument("--work", required=True)
    pr.add_argument("--backend-port", type=int, required=True)
    pr.add_argument("--snmp-port", type=int, required=True)
    pr.add_argument("--https-port", type=int, required=True)
    pr.add_argument("--preload", metavar="JWT", default="")
    fo = sub.add_parser("follow")
    fo.add_argument("--records", required=True)
    fo.add_argument("--document", required=True)
    fo.add_argument("--cycles", type=int, default=0)
    fo.add_argument("--timeout", type=float, default=0)
    fo.add_argument("--watch-pid", type=int, default=0)
    args = p.parse_args()
    return prepare(args) if args.cmd == "prepare" else follow(args)


if __name__ == "__main__":
    sys.exit(main() or 0)
