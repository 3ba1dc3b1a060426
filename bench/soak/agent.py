"""The agent under soak: started with its files in the run's directory, its
JSON-RPC interface, and the sampler that reads its figures every few seconds
from /proc and from several RPC clients at once."""
import json
import os
import subprocess
import sys
import threading
import time
import urllib.request
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import benchlib  # noqa: E402

from peers import free_port, stop, wait_until  # noqa: E402


class Agent:
    def __init__(self, binary, work, identity, config, env):
        self.work = work
        self.rpc_port = free_port("tcp")
        self.log = os.path.join(work, "agent.log")
        self.out = open(os.path.join(work, "agent.out"), "w")
        self.err_path = os.path.join(work, "agent.err")
        self.err = open(self.err_path, "w")
        self.proc = subprocess.Popen([binary, "-ov-identity-file", identity, "-config-file", config,
                                      "-rpc-port", str(self.rpc_port), "-logger", self.log],
                                     stdout=self.out, stderr=self.err, env=env, cwd=work)
        self.api_token = None
        self.answers = []  # RPC answer texts, for the secret scan
        try:
            wait_until(self._answers, 60, "inventory-agent", self.proc)
        except Exception:
            self.stop()
            raise

    def _answers(self):
        try:
            self.rpc("get_config")
            return True
        except OSError:
            return False

    def rpc(self, method, params=None, token=False, timeout=15):
        if token:
            if self.api_token is None:
                sync = self.rpc("api_sync_v2", {"name": "Pelmar", "major": 1, "minor": 0})
                self.api_token = sync["api_h"]
            params = dict(params or {}, api_h=self.api_token)
        body = {"jsonrpc": "2.0", "id": 1, "method": method}
        if params is not None:
            body["params"] = params
        req = urllib.request.Request(f"http://127.0.0.1:{self.rpc_port}/rpc", data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=timeout) as r:
            text = r.read().decode()
        answer = json.loads(text)
        if "error" in answer:
            raise RuntimeError(f"{method}: {answer['error']}")
        if method in ("get_config", "get_counters", "get_resource_usage", "ctx_cnt"):
            self.answers.append(text)
            del self.answers[:-8]
        return answer["result"]

    def stop(self):
        status = stop(self.proc, grace=60)
        self.out.close()
        self.err.close()
        return status


def _socket_table(pid):
    """{socket inode: kind} from the process's view of /proc/net: "tcp:<local
    port>:<remote port>" for a connected TCP socket, "tcp listen", "udp", "unix"."""
    kinds = {}
    for table in ("tcp", "tcp6", "udp", "udp6", "unix"):
        try:
            with open(f"/proc/{pid}/net/{table}") as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            cols = row.split()
            if table == "unix":
                if len(cols) >= 7:
                    kinds[cols[6]] = "unix"
            elif len(cols) >= 10:
                local, remote = (int(cols[i].rsplit(":", 1)[1], 16) for i in (1, 2))
                kind = "udp" if table.startswith("udp") else ("tcp listen" if cols[3] == "0A" else
                                                              f"tcp:{local}:{remote}")
                kinds[cols[9]] = kind
    return kinds


def fds_by_kind(pid, port_names):
    """The open descriptors of pid counted by kind: TCP sockets by the peer
    they reach or the server they were accepted by (port_names maps a remote
    or local port to a name; others count as "tcp other"), listening and UDP sockets, unix sockets (curl's wake-up
    socketpairs among them), eventfd, epoll, signalfd, pipes and files."""
    out = {}
    table = None
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue  # closed meanwhile
        if target.startswith("socket:["):
            if table is None:
                table = _socket_table(pid)
            kind = table.get(target[8:-1], "socket other")
            if kind.startswith("tcp:"):
                local, remote = (int(p) for p in kind[4:].split(":"))
                kind = "tcp " + port_names.get(remote, port_names.get(local, "other"))
        elif target.startswith("anon_inode:"):
            kind = target[len("anon_inode:"):].strip("[]")
        elif target.startswith("pipe:"):
            kind = "pipe"
        else:
            kind = "file"
        out[kind] = out.get(kind, 0) + 1
    return out


def counter(counters, db, name):
    v = counters.get(db, {}).get(name, 0)
    return v if isinstance(v, (int, float)) else 0


class Sampler:
    """Every `period` seconds: /proc figures, then four RPC clients at once
    (counters, core counters, configuration, resource use). Samples taken
    while the runner holds the agent stopped skip the RPC part."""

    def __init__(self, agent, period, port_names):
        self.agent, self.period = agent, period
        self.port_names = port_names  # remote TCP port -> peer name, for the descriptor kinds
        self.samples = []
        self.rpc_failures = []
        self.paused = threading.Event()
        self._stop = threading.Event()
        self._pool = ThreadPoolExecutor(4)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self.t0 = time.time()

    def start(self):
        self._thread.start()

    def close(self):
        self._stop.set()
        self._thread.join()
        self._pool.shutdown()

    def _run(self):
        while not self._stop.is_set():
            begun = time.time()
            try:
                self.samples.append(self.take())
            except OSError:
                pass  # the process ended: the runner notices
            self._stop.wait(max(0.0, self.period - (time.time() - begun)))

    def take(self):
        pid = self.agent.proc.pid
        s = {"t": time.time() - self.t0, **benchlib.sample(pid), "fd_kinds": fds_by_kind(pid, self.port_names)}
        # The backend client's pool: each pooled transfer holds curl's wake-up
        # socketpair (the agent's only unix sockets) and at most one connection.
        k = s["fd_kinds"]
        s["pool_slots"], s["pool_conns"] = k.get("unix", 0) // 2, k.get("tcp backend", 0)
        s["fds_other"] = sum(k.values()) - k.get("unix", 0) - k.get("tcp backend", 0)
        if self.paused.is_set():
            s["paused"] = True
            return s
        calls = {
            "counters": self._pool.submit(self.agent.rpc, "get_counters"),
            "ctx": self._pool.submit(self.agent.rpc, "ctx_cnt", {}, True),
            "config": self._pool.submit(self.agent.rpc, "get_config"),
            "usage": self._pool.submit(self.agent.rpc, "get_resource_usage"),
        }
        got = {}
        for name, f in calls.items():
            try:
                got[name] = f.result()
            except Exception as e:  # noqa: BLE001 - every failure is recorded
                if not self.paused.is_set():
                    self.rpc_failures.append(f"{s['t']:.0f}s {name}: {e}")
        s["wall"] = time.time() - self.t0
        if "ctx" in got:
            ctx = got["ctx"]
            s["ticks"] = counter(ctx, "timerw", "ticks")
            s["side_queue"] = counter(ctx, "CThreadCtx", "sideJobsQueued")
            s["handoff_queue"] = counter(ctx, "CThreadCtx", "handOffQueued")
        if "usage" in got:
            s["heap_inuse"] = got["usage"].get("heapInuseBytes", 0)
            s["heap_alloc"] = got["usage"].get("heapAllocBytes", 0)
            s["heap_cache"] = max(0, s["heap_inuse"] - s["heap_alloc"])
        if "counters" in got:
            p = got["counters"].get("tasksPublisher", {})
            s["publisher_backlog"] = (p.get("publishRequests", 0) + p.get("pubFailedChanFull", 0)
                                      - p.get("publishOk", 0) - p.get("publishFailed", 0))
            s["cycles_missed"] = got["counters"].get("tasks", {}).get("schedulerCyclesMissed", 0)
            s["counters"] = {db: dict(v) for db, v in got["counters"].items()
                             if db in ("tasks", "tasksPublisher", "configFetcher", "statsPusher", "sentry",
                                       "inventoryAgent")}
        if "config" in got:
            cfg = got["config"]
            s["configVersion"] = cfg.get("configVersion")
            s["tasksVersion"] = cfg.get("tasksVersion")
            s["taskIds"] = sorted(t.get("taskId") for t in cfg.get("tasks") or [])
        return s
