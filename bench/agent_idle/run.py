#!/usr/bin/env python3
"""The agent's idle cost, end to end, run by hand (not by the tests).

Usage: bench/agent_idle/run.py [--build build/release] [--seconds 120] [--tasks 0,1000]

For each task count it starts backend-sim serving that many placeholder
("panorama") tasks at a 60 s cadence, and the inventory-agent binary with a
full configuration file (every endpoint pointed at backend-sim). Once the first fetch has been served (and, with tasks, their
first run has been published), it measures the agent over --seconds:

  - CPU: run time of all its threads (/proc/PID/task/*/schedstat), in % of
    one core (target: under 0.5 % idle);
  - context switches per second (voluntary and not, all threads): how often
    its threads wake up;
  - resident memory at the end and its peak (VmRSS, VmHWM; targets: under
    40 MB idle, under 60 MB with 1,000 tasks) and the thread count;
  - start-up: from the process start to its RPC port answering, and to the
    first fetch request reaching backend-sim (target: under 200 ms). The
    fetcher's first request waits for the next wall-clock multiple of 30 s,
    so the script also prints how late after that instant the request came.

Each measured figure is the median of --repeat runs (default 1); the
conditions (build type, cores, side-job workers) are printed first.
"""
import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from datetime import datetime, timezone

sys.dont_write_bytecode = True  # no __pycache__ in the tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../common"))
import benchlib  # noqa: E402

CADENCE = 60


def endpoint(port):
    return {"host": "127.0.0.1", "port": port, "basePath": ""}


def agent_config(port):
    return {
        "common": {"verbose": False},
        "configFetcher": {"targetUrl": endpoint(port), "pollInterval": "30s"},
        "statsPusher": {"targetUrl": endpoint(port), "sendInterval": "30s"},
        "sentry": {"targetUrl": endpoint(port)},
        "featuresConfig": {"tasksConfig": {"publisher": {"targetUrl": endpoint(port)}}},
    }


def tasks(n):
    return [{
        "taskId": f"task-{i}",
        "taskName": f"bench {i}",
        "taskType": "periodic",
        "cadenceSec": CADENCE,
        "target": {"host": f"10.0.{i // 250}.{i % 250 + 1}"},
        "collectionTaskList": [{"id": f"c-{i}", "name": "placeholder", "type": "panorama",
                                "params": {"toBeDefined": "x"}}],
    } for i in range(n)]


http = benchlib.http_json
cpu_seconds, switches, status = benchlib.thread_cpu_seconds, benchlib.context_switches, benchlib.proc_status


def parse_time(text):
    return datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc).timestamp()


wait_for = benchlib.wait_for


def rpc_answers(port):
    try:
        http(port, "/rpc", {"jsonrpc": "2.0", "id": 1, "method": "ping", "params": {}})
        return True
    except OSError:
        return False


def one_run(build, n, seconds, work):
    ident = os.path.join(work, "id.json")
    with open(ident, "w") as f:
        json.dump({"agent_id": 42, "agent_token": "bench-agent-token"}, f)
    doc = os.path.join(work, "doc.json")
    sim = subprocess.Popen([os.path.join(build, "tools/backend_sim/backend-sim"), "--identity-file", ident],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        m = re.search(r"listening on [\d.]+:(\d+)", sim.stdout.readline())
        if not m:
            raise SystemExit("backend-sim did not start")
        sim_port = int(m.group(1))
        # The full configuration is the agent's own file; the served document
        # adds the task list only (a served agentConfig replaces whole
        # sections, so its endpoints would need every URL field).
        served = {"configVersion": "c1", "tasksVersion": "t1", "tasks": tasks(n)}
        http(sim_port, "/sim/config", served)
        with open(doc, "w") as f:
            json.dump({"agentConfig": agent_config(sim_port)}, f)
        rpc_port = 46300 + n % 97
        log = os.path.join(work, f"agent-{n}.log")
        t0 = time.time()
        agent = subprocess.Popen([os.path.join(build, "src/main/inventory-agent"), "--ov-identity-file", ident,
                                  "--config-file", doc, "--rpc-port", str(rpc_port), "--logger", log],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for(lambda: rpc_answers(rpc_port), 10, "the RPC port")
            ready = time.time() - t0
            fetch = wait_for(lambda: http(sim_port, "/sim/records?endpoint=config"), 40, "the first fetch")
            first = parse_time(fetch[0]["time"])
            aligned = (int(t0) // 30 + 1) * 30
            if n > 0:  # the first run of every task published
                wait_for(lambda: len(http(sim_port, "/sim/records?endpoint=data")) >= n, 2 * CADENCE + 30,
                         "the first results")
            http(sim_port, "/sim/records", method="DELETE")
            pid = agent.pid
            c0, s0, w0 = cpu_seconds(pid), switches(pid), time.time()
            time.sleep(seconds)
            c1, s1, w1 = cpu_seconds(pid), switches(pid), time.time()
            published = len(http(sim_port, "/sim/records?endpoint=data"))
            out = {
                "cpu": 100 * (c1 - c0) / (w1 - w0),
                "switches": (s1 - s0) / (w1 - w0),
                "rss": status(pid, "VmRSS") / 1024,
                "hwm": status(pid, "VmHWM") / 1024,
                "threads": status(pid, "Threads"),
                "ready": ready * 1000,
                "first_fetch": (first - t0) * 1000,
                "late": (first - aligned) * 1000 if first >= aligned else (first - t0) * 1000,
                "published": published,
            }
        finally:
            agent.send_signal(signal.SIGTERM)
            try:
                agent.wait(30)
            except subprocess.TimeoutExpired:
                agent.kill()
        return out
    finally:
        sim.terminate()
        sim.wait(10)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--seconds", type=int, default=120)
    ap.add_argument("--tasks", default="0,1000")
    ap.add_argument("--repeat", type=int, default=1)
    a = ap.parse_args()
    cache = os.path.join(a.build, "CMakeCache.txt")
    build_type = "?"
    if os.path.exists(cache):
        m = re.search(r"CMAKE_BUILD_TYPE:STRING=(\S*)", open(cache).read())
        build_type = m.group(1) if m else "?"
    print(f"conditions: build {build_type} ({a.build}), {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}, "
          f"SIDE_JOB_NUM_WORKERS={os.environ.get('SIDE_JOB_NUM_WORKERS', 'default')}, "
          f"{a.seconds} s per measurement, median of {a.repeat}")
    for n in [int(x) for x in a.tasks.split(",")]:
        runs = []
        for _ in range(a.repeat):
            with tempfile.TemporaryDirectory(prefix="agent_idle_") as work:
                runs.append(one_run(a.build, n, a.seconds, work))
        med = {k: statistics.median(r[k] for r in runs) for k in runs[0]}
        label = "no tasks" if n == 0 else f"{n} placeholder tasks every {CADENCE} s"
        print(f"{label}:")
        print(f"  CPU {med['cpu']:.3f} % of one core (target < 0.5 idle), {med['switches']:.0f} context switches/s")
        print(f"  resident {med['rss']:.1f} MiB, peak {med['hwm']:.1f} MiB (target < {40 if n == 0 else 60}), "
              f"{med['threads']:.0f} threads")
        print(f"  start-up: RPC answering after {med['ready']:.0f} ms; first fetch after {med['first_fetch']:.0f} ms "
              f"(target < 200), {med['late']:.0f} ms after its aligned 30 s instant")
        if n > 0:
            print(f"  results published during the measurement: {med['published']:.0f}")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
