"""Helpers the Python benchmarks share: process sampling from /proc, free
loopback ports, small HTTP/JSON calls, waiting for a condition, and the rows
of a generated IF-MIB table in snmprec form.

A benchmark imports it with
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../common"))
    import benchlib
"""
import argparse
import json
import os
import random
import socket
import subprocess
import time
import urllib.request

CLK_TCK = os.sysconf("SC_CLK_TCK")


# ---- process sampling ----


def thread_cpu_seconds(pid):
    """Run time of all threads of pid (schedstat, nanosecond resolution), in seconds."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # the thread ended meanwhile
    return total / 1e9


def proc_cpu(pid):
    """User plus system time of pid (clock ticks of /proc/PID/stat), in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def context_switches(pid):
    """Voluntary and involuntary context switches of all threads of pid."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if "ctxt_switches:" in line:
                        total += int(line.split(":")[1])
        except OSError:
            pass
    return total


def proc_status(pid, key):
    """A numeric field of /proc/PID/status (VmRSS, VmHWM in KiB, Threads), -1 when absent."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def open_fds(pid):
    """Open file descriptors of pid."""
    return len(os.listdir(f"/proc/{pid}/fd"))


def sample(pid):
    """The figures a sampler records: {"rss_kib", "hwm_kib", "threads", "fds"}."""
    return {"rss_kib": proc_status(pid, "VmRSS"), "hwm_kib": proc_status(pid, "VmHWM"),
            "threads": proc_status(pid, "Threads"), "fds": open_fds(pid)}


# ---- ports, HTTP, waiting ----


def _ephemeral_start():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def _free(kind):
    """A port of `kind` on 127.0.0.1 that was free a moment ago, drawn below the
    ephemeral range so that no client socket opened meanwhile (by this run or
    one beside it) takes it before a slow peer binds it."""
    end = _ephemeral_start()
    for _ in range(200 if end > 21000 else 0):
        port = random.randrange(20000, end)
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_port():
    return _free(socket.SOCK_DGRAM)


def free_tcp_port():
    return _free(socket.SOCK_STREAM)


def http_json(port, path, body=None, method=None, timeout=5):
    """One request to 127.0.0.1:port; the answer decoded as JSON (None when empty)."""
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return json.loads(r.read() or b"null")


def rpc(port, method, params=None, timeout=10):
    """A JSON-RPC call to the agent's control port; its result, or an exception."""
    answer = http_json(port, "/rpc", {"jsonrpc": "2.0", "id": 1, "method": method, "params": params or {}},
                       timeout=timeout)
    if "error" in answer:
        raise RuntimeError(f"{method}: {answer['error']}")
    return answer.get("result")


def succeeds_within(argv, seconds, step=0.2):
    """Runs argv (output discarded) until it exits 0 or seconds pass; whether it did."""
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        if subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            return True
        time.sleep(step)
    return False


def wait_for(pred, timeout, what, step=0.005):
    deadline = time.time() + timeout
    while time.time() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(step)
    raise SystemExit(f"timed out waiting for {what}")


# ---- IF-MIB rows in snmprec form ----

IF = "1.3.6.1.2.1.2.2.1"
IFX = "1.3.6.1.2.1.31.1.1.1"
IF_COLUMNS = list(range(1, 23))
IFX_COLUMNS = list(range(1, 20))


def if_value(col, i):
    """snmprec tag and value of ifTable column col for row i."""
    strings = {2: f"4|GigabitEthernet0/{i}", 6: "4x|02%08x00" % i}
    if col in strings:
        return strings[col]
    if col == 22:
        return "6|0.0"
    if col in (5,):
        return "66|1000000000"
    if col == 9:
        return "67|%d" % (i * 100)
    if col >= 10 and col != 21:
        return "65|%d" % (i * 7919 % 4000000000)
    if col == 21:
        return "66|0"
    return "2|%d" % (i if col == 1 else (6 if col == 3 else (1500 if col == 4 else 1)))


def ifx_value(col, i):
    """snmprec tag and value of ifXTable column col for row i."""
    if col in (1, 18):
        return f"4|Gi0/{i}" if col == 1 else f"4|uplink {i}"
    if 2 <= col <= 5:
        return "65|%d" % (i * 31)
    if 6 <= col <= 13:
        return "70|%d" % (i * 1000003 + col)
    if col == 15:
        return "66|1000"
    if col == 19:
        return "67|0"
    return "2|1"


def if_mib_lines(rows):
    """snmprec lines of ifTable and ifXTable with rows 1..rows, in OID order."""
    for col in IF_COLUMNS:
        for i in range(1, rows + 1):
            yield f"{IF}.{col}.{i}|{if_value(col, i)}"
    for col in IFX_COLUMNS:
        for i in range(1, rows + 1):
            yield f"{IFX}.{col}.{i}|{ifx_value(col, i)}"


def bench_args(doc, runs=5):
    """The options every benchmark script takes: --build (default: the tree's
    release build) and --runs; the caller adds its own."""
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                                     "build", "release"))
    ap.add_argument("--runs", type=int, default=runs)
    return ap
