#!/usr/bin/env python3
"""The agent polling a fleet of simulated devices, beside prometheus-snmp-exporter, run by hand.

Usage: bench/fleet/run.py [--build build/release] [--scenarios 1000,10000,1000-lossy]
                          [--minutes 5] [--quick] [--no-exporter] [--devices N] [--interfaces-only]
                          [--profile [--heap-at S]] [--responder devsim|snmpd] [--json FILE] [--keep]

Each scenario starts, in one run:
  - backend-sim (the agent's backend; every task result it receives is read from its records file);
  - devsim, playing every device from one recording of a 48-port switch (recording.py) on its own
    loopback address; without devsim (--responder snmpd) a handful of snmpd processes on loopback
    ports stand in, which is only good for checking the pipeline;
  - the agent (a release build), with a generated task list: per device one task every 60 s with
    interface_metrics (all 48 ports) and device_metrics, and one every 300 s with device_import
    (interfaces, addresses, LLDP);
  - prometheus-snmp-exporter with a generated IF-MIB module, and a driver that scrapes every device
    once per 60 s, spread over the interval as Prometheus spreads its targets.

Scenarios: "1000" and "10000" devices; "1000-lossy" is 1,000 devices with 50 ms latency and 1 % loss
on every device and 5 % of them not answering at all. The measurement covers --minutes whole cycles
from the agent's first one (--quick: one cycle). Per scenario it prints the agent's CPU (% of one
core), peak resident memory, what it holds between cycles (the last 10 s before each boundary) and
the median of the second half, memory per device, the peak of its start-up alone and what its
allocator holds (live data, heap in use; the resource monitor's counters), results delivered per cycle and how late
the last one came against its cycle's end, overrun cancellations and publisher drops (the agent's
counters over RPC), SNMP requests per second; the same for snmp_exporter; a table of all scenarios
at the end. With --profile also where the agent's time and memory go: its own CPU profile over the
measurement and a heap sample early in the first cycle, or --heap-at seconds into the measurement
(tcmalloc's profilers, read with google-pprof), with a map of the resident set (stacks, heap, files).

Needs python3's standard library, the release build and the peer programs scripts/setup installs.
"""
import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
from concurrent.futures import ThreadPoolExecutor
from datetime import datetime, timezone

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # no __pycache__ in the tree
sys.path.insert(0, os.path.join(HERE, "../common"))
import benchlib  # noqa: E402
import recording  # noqa: E402

COMMUNITY = "fleetbench"
CYCLE = 60
IMPORT_CADENCE = 300
SCRAPE_TIMEOUT = 10  # Prometheus's default scrape timeout: a slower scrape counts as failed
SNMP_PORT = 1161
# Per-attempt timeout and retransmissions of every collection and of the exporter's module: a device
# that does not answer costs each collection (1 + retries) x timeout, which must fit in the cycle.
TIMEOUT_MS, RETRIES = 3000, 1
IF_MIB_COLUMNS = ([f"{benchlib.IF}.{c}" for c in range(4, 22) if c != 6] + ["1.3.6.1.2.1.10.7.2.1.19"] +
                  [f"{benchlib.IFX}.{c}" for c in (2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 17, 19)])

SCENARIOS = {
    "1000": {"devices": 1000},
    "10000": {"devices": 10000},
    "1000-lossy": {"devices": 1000, "latencyMs": 50, "lossPercent": 1, "silentPercent": 5},
}


def log(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", file=sys.stderr, flush=True)


def parse_time(text):
    return datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc).timestamp()


class Process:
    """A child started with its output in a log file, stopped by its pid."""

    def __init__(self, argv, logpath, env=None, cwd=None):
        self.argv = argv
        self.logfile = open(logpath, "w")
        self.proc = subprocess.Popen(argv, stdout=self.logfile, stderr=subprocess.STDOUT, env=env, cwd=cwd)
        self.pid = self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def stop(self, grace=30):
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(grace)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.logfile.close()


# ---- the responders ----


def start_devsim(devsim, work, sc):
    """devsim playing sc["devices"] copies of the recording; returns (process, [(host, port)])."""
    rec = os.path.join(work, "switch48.snmprec")
    recording.write(rec)
    silent = sc.get("silentPercent", 0)
    group = {"name": "switch48", "recording": rec, "count": sc["devices"], "firstAddress": "127.1.0.1",
             "community": COMMUNITY, "counterRate": 1000, "latencyMs": sc.get("latencyMs", 0),
             "jitterMs": sc.get("latencyMs", 0) // 10, "lossPercent": sc.get("lossPercent", 0),
             "silentPercent": silent, "seed": 16}
    conf = os.path.join(work, "devsim.json")
    with open(conf, "w") as f:
        json.dump({"port": SNMP_PORT, "groups": [group]}, f)
    ready = os.path.join(work, "devsim.ready")
    # Each device answers the agent's ~1,600 varbinds and as many to snmp_exporter per minute.
    threads = min(8 if sc["devices"] > 2000 else 4, os.cpu_count())
    p = Process([devsim, "--config", conf, "--threads", str(threads), "--ready-file", ready],
                os.path.join(work, "devsim.log"))
    benchlib.wait_for(lambda: os.path.exists(ready) and os.path.getsize(ready) > 0 or not p.alive(), 120,
                      "devsim to listen", step=0.05)
    if not p.alive():
        raise SystemExit(f"devsim ended at start; see {work}/devsim.log")
    return p, [(address(i), SNMP_PORT) for i in range(sc["devices"])]


def address(i):
    """The loopback address of device i, counted from 127.1.0.1 (devsim's consecutive addresses)."""
    n = (1 << 16) + 1 + i
    return f"127.{n >> 16 & 255}.{n >> 8 & 255}.{n & 255}"


def start_snmpd(work, count, devices):
    """count snmpd processes on loopback ports serving the host's own tables; the devices take them in turn."""
    procs, ports = [], []
    snmpd = shutil.which("snmpd") or "/usr/sbin/snmpd"
    for i in range(count):
        port = benchlib.free_port()
        d = os.path.join(work, f"snmpd{i}")
        os.makedirs(d)
        conf = os.path.join(d, "snmpd.conf")
        with open(conf, "w") as f:
            f.write(f"[snmp] persistentDir {d}\nagentaddress udp:127.0.0.1:{port}\n"
                    f"rocommunity {COMMUNITY} 127.0.0.1\n")
        procs.append(Process([snmpd, "-C", "-c", conf, "-f", "-Lo", "-M", "/nonexistent", "-p",
                              os.path.join(d, "pid")], os.path.join(d, "log"), env=dict(os.environ, MIBS="")))
        ports.append(port)
    return procs, [("127.0.0.1", ports[i % count]) for i in range(devices)]


# ---- backend-sim and its records ----


class Records:
    """Follows backend-sim's records file and keeps, per task, the arrival of every result list."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.arrivals = {}  # task id -> [(received, [statuses], snmp requests)]
        self.stop_flag = False
        self.thread = threading.Thread(target=self._follow, daemon=True)
        self.thread.start()

    def _follow(self):
        benchlib.wait_for(lambda: os.path.exists(self.path), 30, "the records file", step=0.05)
        with open(self.path, "rb") as f:
            pending = b""
            while True:
                chunk = f.read(1 << 20)
                if not chunk:
                    if self.stop_flag:
                        return
                    time.sleep(0.05)
                    continue
                pending += chunk
                *lines, pending = pending.split(b"\n")
                for line in lines:
                    self._take(line)

    def _take(self, line):
        try:
            rec = json.loads(line)
        except ValueError:
            return
        if rec.get("endpoint") != "data" or not isinstance(rec.get("body"), dict):
            return
        body = rec["body"]
        statuses, requests = [], 0
        for item in body.get("data") or []:
            statuses.append(item.get("status", "?"))
            try:
                requests += json.loads(item.get("data") or "{}").get("snmpMeta", {}).get("requestCount", 0)
            except (ValueError, AttributeError):
                pass
        with self.lock:
            self.arrivals.setdefault(body.get("id"), []).append((parse_time(rec["time"]), statuses, requests))

    def snapshot(self):
        with self.lock:
            return {k: list(v) for k, v in self.arrivals.items()}

    def close(self):
        self.stop_flag = True
        self.thread.join(60)


def start_backend(build, work, ident):
    records = os.path.join(work, "records.jsonl")
    p = Process([os.path.join(build, "tools/backend_sim/backend-sim"), "--identity-file", ident,
                 "--records-file", records], os.path.join(work, "backend-sim.log"))
    port = benchlib.wait_for(lambda: backend_port(os.path.join(work, "backend-sim.log")), 10,
                             "backend-sim to listen", step=0.02)
    return p, port, records


def backend_port(logpath):
    with open(logpath) as f:
        m = re.search(r"listening on [\d.]+:(\d+)", f.read())
    return int(m.group(1)) if m else None


# ---- the agent ----


def snmp_collection(cid, name, kind, type_params):
    return {"id": cid, "name": name, "type": "SNMP",
            "params": {"type": kind, "generalParams": {"timeoutMs": TIMEOUT_MS, "retries": RETRIES},
                       "typeParams": type_params}}


def task_list(targets, interfaces_only=False):
    """Per device: interface_metrics and device_metrics every cycle, device_import every 300 s; or
    interface_metrics alone, the data snmp_exporter's module reads."""
    auth = {"type": "SNMP", "credentials": {"version": "2c", "community": COMMUNITY}}
    out = []
    for i, (host, port) in enumerate(targets):
        def task(suffix, cadence, collections):
            return {"taskId": f"d{i}-{suffix}", "taskName": f"device {i} {suffix}", "taskType": "periodic",
                    "cadenceSec": cadence, "target": {"host": host, "port": port, "protocol": "udp"},
                    "auth": auth, "collectionTaskList": collections}

        interfaces = snmp_collection(f"d{i}-if", "interface metrics", "interface_metrics",
                                     {"ifIndices": list(range(1, recording.PORTS + 1))})
        if interfaces_only:
            out.append(task("metrics", CYCLE, [interfaces]))
            continue
        out.append(task("metrics", CYCLE, [
            interfaces, snmp_collection(f"d{i}-dev", "device metrics", "device_metrics", {"fetchCpuMem": True})]))
        out.append(task("import", IMPORT_CADENCE, [
            snmp_collection(f"d{i}-imp", "device import", "device_import",
                            {"device_query_interfaces": True, "device_query_addresses": True,
                             "topo_query_lldp": True})]))
    return out


def start_agent(build, work, ident, sim_port, tasks, profile=False):
    jwt = benchlib.http_json(sim_port, "/sim/jwt")["jwt"]
    benchlib.http_json(sim_port, "/sim/config", {"configVersion": "fleet-c1", "tasksVersion": "fleet-t1",
                                                  "tasks": tasks}, timeout=120)

    def url(base):
        return {"scheme": "http", "host": "127.0.0.1", "port": sim_port, "basePath": base}

    # The task list and the JWT are preloaded so that the first cycle need not wait for a fetch.
    doc = {"configVersion": "fleet-c1", "tasksVersion": "fleet-t1", "tasks": tasks,
           "agentConfig": {
               "common": {"verbose": False, "jwtToken": jwt},
               "configFetcher": {"targetUrl": url(""), "pollInterval": "1m"},
               "statsPusher": {"targetUrl": url(""), "sendInterval": "5m"},
               "sentry": {"targetUrl": url("")},
               "featuresConfig": {"tasksConfig": {"publisher": {"targetUrl": url("")}}}}}
    path = os.path.join(work, "agent-config.json")
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        json.dump(doc, f)
    rpc_port = benchlib.free_tcp_port()
    env = dict(os.environ, TCMALLOC_SAMPLE_PARAMETER="524288") if profile else None
    # Profiles the agent writes on request land in its working directory, the scenario's.
    p = Process([os.path.join(build, "src/main/inventory-agent"), "--ov-identity-file", ident, "--config-file",
                 path, "--rpc-port", str(rpc_port), "--logger", os.path.join(work, "agent.log")],
                os.path.join(work, "agent.out"), env=env, cwd=work)
    try:
        benchlib.wait_for(lambda: rpc_answers(rpc_port) or not p.alive(), 120, "the agent's RPC port", step=0.02)
        if not p.alive():
            raise SystemExit(f"the agent ended at start; see {work}/agent.out")
    except SystemExit:
        p.stop()
        raise
    return p, rpc_port


def rpc_answers(port):
    try:
        benchlib.rpc(port, "ping", timeout=2)
        return True
    except (OSError, RuntimeError):
        return False


def counter_values(result):
    """Counter name -> value, summed over the databases of a get_counters answer ({db: {name: value}})."""
    out = {}

    def walk(node):
        for k, v in node.items():
            if isinstance(v, dict):
                walk(v)
            elif isinstance(v, (int, float)) and not isinstance(v, bool):
                out[k] = out.get(k, 0) + v

    walk(result or {})
    return out


# ---- prometheus-snmp-exporter and its scrape driver ----


def exporter_config(path):
    """One module walking the interface columns interface_metrics reads, in the exporter's snmp.yml."""
    with open(path, "w") as f:
        f.write("if_mib:\n  walk:\n")
        for oid in IF_MIB_COLUMNS:
            f.write(f"  - {oid}\n")
        f.write(f"  max_repetitions: 25\n  retries: {RETRIES}\n  timeout: {TIMEOUT_MS // 1000}s\n"
                f"  version: 2\n  auth:\n    community: {COMMUNITY}\n  metrics:\n")
        for oid in IF_MIB_COLUMNS:
            name = "c_" + oid.replace(".", "_")
            f.write(f"  - name: {name}\n    oid: {oid}\n    type: counter\n"
                    f"    indexes:\n    - labelname: ifIndex\n      type: gauge\n")


class Scraper:
    """prometheus-snmp-exporter and the driver that scrapes every target once per cycle."""

    def __init__(self, work, targets):
        exe = shutil.which("prometheus-snmp-exporter")
        self.targets = targets
        self.port = benchlib.free_tcp_port()
        conf = os.path.join(work, "snmp.yml")
        exporter_config(conf)
        self.proc = Process([exe, f"--config.file={conf}", f"--web.listen-address=127.0.0.1:{self.port}"],
                            os.path.join(work, "exporter.log"))
        benchlib.wait_for(lambda: self._answers() or not self.proc.alive(), 30, "snmp_exporter", step=0.05)
        if not self.proc.alive():
            raise SystemExit(f"snmp_exporter ended at start; see {work}/exporter.log")
        self.lock = threading.Lock()
        self.scrapes = []  # (cycle index, started, wall seconds, ok, packets sent)
        self.stop_flag = threading.Event()
        self.pool = ThreadPoolExecutor(max_workers=256)
        self.thread = None

    def _answers(self):
        try:
            urllib.request.urlopen(f"http://127.0.0.1:{self.port}/", timeout=1).read()
            return True
        except OSError:
            return False

    def start(self, first_cycle, cycles):
        self.thread = threading.Thread(target=self._drive, args=(first_cycle, cycles), daemon=True)
        self.thread.start()

    def _drive(self, first_cycle, cycles):
        n = len(self.targets)
        for c in range(cycles):
            for i, target in enumerate(self.targets):
                due = first_cycle + c * CYCLE + CYCLE * i / n
                while not self.stop_flag.is_set() and time.time() < due:
                    time.sleep(min(0.01, max(0, due - time.time())))
                if self.stop_flag.is_set():
                    return
                self.pool.submit(self._scrape, c, target)

    def _scrape(self, cycle, target):
        host, port = target
        url = f"http://127.0.0.1:{self.port}/snmp?target={host}:{port}&module=if_mib"
        t0 = time.time()
        ok, packets = False, 0
        try:
            body = urllib.request.urlopen(url, timeout=SCRAPE_TIMEOUT).read().decode()
            m = re.search(r"^snmp_scrape_packets_sent\S* (\d+)", body, re.M)
            packets = int(m.group(1)) if m else 0
            ok = re.search(r"^c_", body, re.M) is not None
        except (OSError, urllib.error.HTTPError):
            pass
        with self.lock:
            self.scrapes.append((cycle, t0, time.time() - t0, ok, packets))

    def stop(self):
        self.stop_flag.set()
        if self.thread:
            self.thread.join()
        self.pool.shutdown(wait=True, cancel_futures=True)
        self.proc.stop()


# ---- sampling ----


class Sampler:
    """CPU and resident memory of a process, sampled every few seconds during the measurement."""

    def __init__(self, pid):
        self.pid = pid
        self.rss = []

    def begin(self):
        self.cpu0, self.t0 = benchlib.thread_cpu_seconds(self.pid), time.time()
        self.startup = benchlib.proc_status(self.pid, "VmHWM") / 1024  # start-up's peak, before any cycle

    def sample(self):
        self.rss.append((time.time(), benchlib.proc_status(self.pid, "VmRSS") / 1024))

    def end(self):
        self.cpu1, self.t1 = benchlib.thread_cpu_seconds(self.pid), time.time()
        self.hwm = benchlib.proc_status(self.pid, "VmHWM") / 1024

    def figures(self):
        tail = [r for _, r in self.rss[len(self.rss) // 2:]] or [0]
        # What is held between the bursts: the last 10 s before each cycle boundary, when the cycle's work
        # is done and the freed memory has had time to go back (the median of 2 s samples).
        quiet = [r for t, r in self.rss if (t - self.t0) % CYCLE >= CYCLE - 10] or [0]
        return {"cpu": 100 * (self.cpu1 - self.cpu0) / (self.t1 - self.t0), "peak": self.hwm,
                "steady": statistics.median(tail), "between": statistics.median(quiet),
                "startupPeak": self.startup}


class HeapSampler:
    """The agent's allocator figures (its resource monitor's counters) every ten seconds: what the
    program holds allocated and what the allocator keeps of the heap, beside the resident set."""
    EVERY = 10

    def __init__(self, rpc_port, pid):
        self.rpc_port, self.pid, self.samples, self.last = rpc_port, pid, [], 0

    def sample(self):
        if time.time() - self.last < self.EVERY:
            return
        self.last = time.time()
        try:
            c = counter_values(benchlib.rpc(self.rpc_port, "get_counters", {"zero": True}))
        except (OSError, RuntimeError):
            return
        self.samples.append((c.get("heapAllocBytes", 0) / 2**20, c.get("heapInuseBytes", 0) / 2**20,
                             benchlib.proc_status(self.pid, "VmRSS") / 1024))

    def figures(self):
        """Medians over the measurement's second half: allocated, heap in use, resident (MiB); and
        every sample, for the JSON file."""
        tail = self.samples[len(self.samples) // 2:] or [(0, 0, 0)]
        out = {k: statistics.median(t[i] for t in tail) for i, k in enumerate(("alloc", "inuse", "rss"))}
        out["samples"] = self.samples
        return out


# ---- profiles ----


def resident_map(pid):
    """Where the resident set lies (MiB), from /proc/PID/smaps: thread stacks (the writable mapping
    right above a 4 KiB no-access guard, as the C library lays out each thread's stack), the other
    anonymous memory (the allocator's heap, mostly) and file mappings (code, libraries)."""
    out = {"stacks": 0.0, "threads": 0, "anon": 0.0, "file": 0.0}
    guard_end, kind = None, None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                start, end = (int(x, 16) for x in head[0].split("-"))
                path = head[5] if len(head) > 5 else ""
                if path.startswith("/"):
                    kind = "file"
                elif start == guard_end and "w" in head[1]:
                    kind = "stacks"
                    out["threads"] += 1
                else:
                    kind = "anon"
                guard_end = end if head[1].startswith("---") and end - start == 4096 else None
            elif head[0] == "Rss:":
                out[kind] += int(head[1]) / 1024
    return out


class Profiles:
    """The agent's own CPU profile over the measurement and a heap sample `heap_at` seconds into it
    (early in the first cycle, when most collections are in flight, by default), with a map of the
    resident set at the same moment; summarised with google-pprof."""

    def __init__(self, build, work, rpc_port, pid, heap_at):
        self.binary = os.path.join(build, "src/main/inventory-agent")
        self.work, self.rpc_port, self.pid, self.heap_at = work, rpc_port, pid, heap_at
        self.heap_taken = False
        self.resident = None

    def start(self):
        benchlib.rpc(self.rpc_port, "debug_cpu_profile_start", {"filename": "cpu.prof"})

    def maybe_heap(self, first_cycle):
        if not self.heap_taken and time.time() >= first_cycle + self.heap_at:
            benchlib.rpc(self.rpc_port, "debug_heap_profile", {"filename": "heap.prof"}, timeout=60)
            self.resident = resident_map(self.pid)
            self.heap_taken = True

    def stop(self):
        benchlib.rpc(self.rpc_port, "debug_cpu_profile_stop")

    def summary(self):
        out = {}
        for key, name, flags in (("cpu", "cpu.prof", ["--cum"]), ("cpuSelf", "cpu.prof", []),
                                 ("heap", "heap.prof", ["--cum", "--inuse_space"])):
            path = os.path.join(self.work, name)
            if not os.path.exists(path) or not shutil.which("google-pprof"):
                continue
            text = subprocess.run(["google-pprof", "--text", "--nodecount=60"] + flags + [self.binary, path],
                                  capture_output=True, text=True).stdout
            out[key] = [line for line in text.splitlines()
                        if re.match(r"\s*[\d.]+", line) and not re.search(PROFILE_NOISE, line)][:22]
        return out


# Frames every sample passes through (thread entry, start-up), left out of the summaries.
PROFILE_NOISE = (r"SentryRecover|Trampoline|start_thread|clone3|_start\b|__libc_start|\bmain\b|agent_main::|"
                 r"_Function_handler|SideJobMgr::worker|Thread::|0x0000")


# ---- one scenario ----


def cycles_of(task_id, first_cycle, cycles):
    """Start times of the cycles in which a task runs during the measurement."""
    cadence = IMPORT_CADENCE if task_id.endswith("-import") else CYCLE
    starts = [first_cycle + c * CYCLE for c in range(cycles)]
    return cadence, [s for s in starts if int(s) % cadence == 0]


def delivery(arrivals, task_ids, first_cycle, cycles):
    """Per cycle: results expected, delivered in time, late, missing, and the last one's time in the cycle.

    Every launch of a task publishes exactly one result list, so the n-th list a task delivered
    belongs to its n-th cycle since the first one the agent ran (the measurement starts there).
    """
    per = [{"expected": 0, "ontime": 0, "late": 0, "missing": 0, "failed": 0, "last": 0.0} for _ in range(cycles)]
    for tid in task_ids:
        cadence, starts = cycles_of(tid, first_cycle, cycles)
        got = sorted(arrivals.get(tid, []))
        for n, start in enumerate(starts):
            c = int((start - first_cycle) // CYCLE)
            row = per[c]
            row["expected"] += 1
            if n >= len(got):
                row["missing"] += 1
                continue
            received, statuses, _ = got[n]
            offset = received - start
            row["last"] = max(row["last"], offset)
            row["late" if offset > cadence else "ontime"] += 1
            row["failed"] += any(s != "OK" for s in statuses)
    return per


def align_wait(margin):
    """Sleeps until `margin` seconds into the next minute when the current one is too far gone."""
    now = time.time()
    if now % CYCLE > CYCLE - margin:
        time.sleep(CYCLE - now % CYCLE + 1)


def run_scenario(args, name, sc, work):
    sc = dict(sc)
    if args.devices:
        sc["devices"] = args.devices
    cycles = 1 if args.quick else args.minutes
    ident = os.path.join(work, "identity.json")
    with open(ident, "w") as f:
        json.dump({"agent_id": 16, "agent_token": "fleet-agent-token"}, f)
    stoppers = []
    try:
        sim, sim_port, records_path = start_backend(args.build, work, ident)
        stoppers.append(sim.stop)
        records = Records(records_path)
        stoppers.append(records.close)
        if args.responder == "devsim":
            dev, targets = start_devsim(args.devsim, work, sc)
            stoppers.append(dev.stop)
            responder_pids = [dev.pid]
        else:
            procs, targets = start_snmpd(work, min(sc["devices"], 8), sc["devices"])
            stoppers.extend(p.stop for p in procs)
            responder_pids = [p.pid for p in procs]
        log(f"{name}: {len(targets)} devices on {args.responder}")
        # The agent needs some seconds before a minute boundary to start and load its list.
        align_wait(25 if len(targets) > 2000 else 10)
        tasks = task_list(targets, args.interfaces_only)
        agent, rpc_port = start_agent(args.build, work, ident, sim_port, tasks, args.profile)
        profiles = Profiles(args.build, work, rpc_port, agent.pid, args.heap_at) if args.profile else None
        stoppers.insert(0, agent.stop)
        first_cycle = (int(time.time()) // CYCLE + 1) * CYCLE
        scraper = None
        if not args.no_exporter and shutil.which("prometheus-snmp-exporter"):
            scraper = Scraper(work, targets)
            stoppers.insert(0, scraper.stop)
            scraper.start(first_cycle, cycles)
        a, e = Sampler(agent.pid), Sampler(scraper.proc.pid) if scraper else None
        heap = HeapSampler(rpc_port, agent.pid)
        log(f"{name}: agent up (rss {benchlib.proc_status(agent.pid, 'VmRSS') / 1024:.0f} MiB); "
            f"measuring {cycles} cycle(s) from {time.strftime('%H:%M:%S', time.localtime(first_cycle))}")
        while time.time() < first_cycle:
            time.sleep(0.05)
        for s in (a, e):
            s and s.begin()
        responder_cpu = -sum(benchlib.thread_cpu_seconds(p) for p in responder_pids)
        if profiles:
            profiles.start()
        end = first_cycle + cycles * CYCLE
        last_clear = time.time()
        while time.time() < end:
            time.sleep(min(2, max(0.01, end - time.time())))
            for s in (a, e):
                s and s.sample()
            heap.sample()
            if not agent.alive():
                raise SystemExit(f"the agent ended during the measurement; see {work}")
            if profiles:
                profiles.maybe_heap(first_cycle)
            if time.time() - last_clear > 5:
                # backend-sim keeps its latest records in memory; the file is what is read.
                benchlib.http_json(sim_port, "/sim/records", method="DELETE")
                last_clear = time.time()
        for s in (a, e):
            s and s.end()
        responder_cpu += sum(benchlib.thread_cpu_seconds(p) for p in responder_pids)
        if profiles:
            profiles.stop()
        # Results of the last cycle that are late still count (as late): wait a little for them. The
        # counters are read after that, so that an overrun found at the next boundary is in them.
        time.sleep(min(30, CYCLE / 2))
        counters = counter_values(benchlib.rpc(rpc_port, "get_counters", {"zero": True}))
        out = summarize(name, targets, [t["taskId"] for t in tasks], records, a, e, scraper, counters,
                        first_cycle, cycles)
        out["heap"] = heap.figures()
        out["responderCpu"] = 100 * responder_cpu / (cycles * CYCLE)
        if profiles:
            out["profiles"] = profiles.summary()
            out["heapAt"], out["residentMap"] = args.heap_at, profiles.resident
        return out
    finally:
        for stop in stoppers:
            try:
                stop()
            except Exception as err:  # keep stopping the others
                log(f"stopping: {err}")


def summarize(name, targets, task_ids, records, a, e, scraper, counters, first_cycle, cycles):
    arrivals = records.snapshot()
    per = delivery(arrivals, task_ids, first_cycle, cycles)
    window = cycles * CYCLE
    requests = sum(r for lists in arrivals.values() for (t, _, r) in lists
                   if first_cycle <= t < first_cycle + window)
    out = {"name": name, "devices": len(targets), "interfacesOnly": len(task_ids) == len(targets), "cycles": per, "agent": a.figures(),
           "agentRequests": requests / window, "counters": {k: counters.get(k, 0) for k in (
               "cadenceRunsOverrunCancelled", "schedulerCyclesMissed", "periodicTaskLaunchDeferred",
               "periodicTaskLaunchFailed", "periodicTaskCancelled",
               "pubFailedChanFull", "publishFailed", "publishOk", "collectionFailed", "collectionSuccess")}}
    if scraper:
        with scraper.lock:
            scrapes = list(scraper.scrapes)
        out["exporter"] = e.figures()
        out["scrapes"] = {
            "expected": len(targets) * cycles, "done": len(scrapes), "ok": sum(1 for s in scrapes if s[3]),
            "slowest": max([s[2] for s in scrapes] or [0]),
            "requests": sum(s[4] for s in scrapes) / window}
    return out


def print_scenario(r):
    d = max(r["devices"], 1)
    ag = r["agent"]
    print(f"\n== {r['name']}: {r['devices']} devices x {recording.PORTS} interfaces")
    print(f"agent: CPU {ag['cpu']:.1f} % of one core; resident peak {ag['peak']:.1f} MiB, between cycles "
          f"{ag['between']:.1f} MiB ({1024 * ag['between'] / d:.1f} KiB per device), median of the second half "
          f"{ag['steady']:.1f} MiB; "
          f"{r['agentRequests']:.0f} SNMP requests/s (as the client counts them; a walk counts once)")
    if "heap" in r:
        h = r["heap"]
        print(f"  start-up peak {ag['startupPeak']:.1f} MiB; allocator (medians, second half): program holds "
              f"{h['alloc']:.1f} MiB, heap in use {h['inuse']:.1f} MiB, resident {h['rss']:.1f} MiB")
    print(f"responder: CPU {r['responderCpu']:.1f} % of one core (serving the agent and snmp_exporter)")
    for i, c in enumerate(r["cycles"]):
        print(f"  cycle {i}: {c['ontime']}/{c['expected']} result lists within their cycle, {c['late']} late, "
              f"{c['missing']} missing, {c['failed']} holding a failed collection; last one "
              f"{c['last']:.1f} s after the cycle's start")
    print("  counters: " + ", ".join(f"{k} {v}" for k, v in r["counters"].items()))
    if "exporter" in r:
        ex, s = r["exporter"], r["scrapes"]
        print(f"snmp_exporter: CPU {ex['cpu']:.1f} % of one core; resident peak {ex['peak']:.1f} MiB, steady "
              f"{ex['steady']:.1f} MiB; scrapes {s['ok']} ok (within {SCRAPE_TIMEOUT} s) of {s['done']} done of "
              f"{s['expected']} due, slowest {s['slowest']:.1f} s; "
              f"{s['requests']:.0f} SNMP requests/s")
        if ex["cpu"] > 0:
            also = "" if r["interfacesOnly"] else "; the agent also runs device_metrics and device_import"
            print(f"  agent CPU / snmp_exporter CPU = {ag['cpu'] / ex['cpu']:.3f} (target <= 0.2 at 1,000 devices{also})")
    if r.get("residentMap"):
        m = r["residentMap"]
        print(f"  resident set {r['heapAt']} s into the measurement: {m['anon']:.1f} MiB anonymous (the heap), "
              f"{m['stacks']:.1f} MiB in {m['threads']} thread stacks, {m['file']:.1f} MiB file mappings")
    titles = {"cpu": "agent CPU profile, cumulative (samples, %)", "cpuSelf": "agent CPU profile, own time",
              "heap": f"agent heap {r.get('heapAt')} s into the measurement, cumulative (MB)"}
    for key, lines in r.get("profiles", {}).items():
        print(f"  {titles[key]}:")
        for line in lines:
            print("    " + line[:160])


def print_table(results):
    print("\n== summary")
    head = (f"{'scenario':12} {'devices':>7} {'agent CPU%':>10} {'peak MiB':>8} {'between':>7} {'KiB/dev':>7} "
            f"{'in time':>9} {'late':>5} {'miss':>5} {'last s':>6} {'overrun':>7} {'drops':>5} {'req/s':>6} "
            f"{'exp CPU%':>8} {'exp MiB':>7} {'exp ok':>9} {'ratio':>6}")
    print(head)
    for r in results:
        cyc = r["cycles"]
        ontime = sum(c["ontime"] for c in cyc)
        expected = sum(c["expected"] for c in cyc)
        ag, cn = r["agent"], r["counters"]
        ex, s = r.get("exporter"), r.get("scrapes")
        line = (f"{r['name']:12} {r['devices']:7d} {ag['cpu']:10.1f} {ag['peak']:8.1f} {ag['between']:7.1f} "
                f"{1024 * ag['between'] / max(r['devices'], 1):7.1f} {f'{ontime}/{expected}':>9} "
                f"{sum(c['late'] for c in cyc):5d} {sum(c['missing'] for c in cyc):5d} "
                f"{max(c['last'] for c in cyc):6.1f} {cn['cadenceRunsOverrunCancelled']:7d} "
                f"{cn['pubFailedChanFull'] + cn['periodicTaskLaunchFailed']:5d} {r['agentRequests']:6.0f}")
        if ex:
            line += (f" {ex['cpu']:8.1f} {ex['steady']:7.1f} {str(s['ok']) + '/' + str(s['expected']):>9} "
                     f"{ag['cpu'] / ex['cpu'] if ex['cpu'] else float('nan'):6.3f}")
        print(line)
    sys.stdout.flush()


def main():
    global SNMP_PORT
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    root = os.path.normpath(os.path.join(HERE, "../.."))
    ap.add_argument("--build", default=os.path.join(root, "build/release"))
    ap.add_argument("--devsim", help="devsim binary (default: BUILD/tools/devsim/devsim)")
    ap.add_argument("--responder", choices=("devsim", "snmpd"), default="devsim")
    ap.add_argument("--scenarios", default="1000,10000,1000-lossy")
    ap.add_argument("--minutes", type=int, default=5)
    ap.add_argument("--quick", action="store_true", help="one cycle per scenario")
    ap.add_argument("--devices", type=int, help="override the scenario's device count")
    ap.add_argument("--no-exporter", action="store_true")
    ap.add_argument("--interfaces-only", action="store_true",
                    help="the agent runs interface_metrics alone: the same data as snmp_exporter's module")
    ap.add_argument("--keep", action="store_true", help="keep the work directories")
    ap.add_argument("--profile", action="store_true",
                    help="the agent's CPU profile over the measurement and a heap sample in the first cycle")
    ap.add_argument("--heap-at", type=float, default=3,
                    help="seconds into the measurement at which --profile takes its heap sample")
    ap.add_argument("--json", help="also write the figures to this file")
    ap.add_argument("--snmp-port", type=int, default=SNMP_PORT,
                    help="the devices' UDP port; another one lets a second run share the machine")
    args = ap.parse_args()
    SNMP_PORT = args.snmp_port
    args.build = os.path.abspath(args.build)
    args.devsim = args.devsim or os.path.join(args.build, "tools/devsim/devsim")
    if args.responder == "devsim" and not os.access(args.devsim, os.X_OK):
        sys.exit(f"devsim not found at {args.devsim}; build it or pass --responder snmpd")
    names = args.scenarios.split(",")
    for n in names:
        if n not in SCENARIOS:
            sys.exit(f"unknown scenario {n!r}; known: {', '.join(SCENARIOS)}")
    print(f"conditions: build {args.build}, {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}, "
          f"responder {args.responder}, {1 if args.quick else args.minutes} cycle(s) of {CYCLE} s per scenario, "
          f"SIDE_JOB_NUM_WORKERS={os.environ.get('SIDE_JOB_NUM_WORKERS', 'default')}")
    results = []
    for n in names:
        work = tempfile.mkdtemp(prefix=f"fleet_{n}_")
        try:
            r = run_scenario(args, n, SCENARIOS[n], work)
            results.append(r)
            print_scenario(r)
            sys.stdout.flush()
        finally:
            if args.keep:
                log(f"{n}: files kept in {work}")
            else:
                shutil.rmtree(work, ignore_errors=True)
    print_table(results)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
