"""What /proc tells about a running process, for the benchmarks and the soak.

  import procstat
  procstat.cpu_seconds(pid)      # run time of all its threads, in seconds
  procstat.switches(pid)         # context switches of all its threads
  procstat.status(pid, "VmRSS")  # a field of /proc/PID/status (kB for sizes), -1 when absent
  procstat.open_fds(pid)         # open file descriptors
  procstat.sample(pid)           # {"rss_kib", "hwm_kib", "threads", "fds"}

A thread or descriptor that goes away while it is read is skipped.
"""
import os


def _threads(pid):
    try:
        return os.listdir(f"/proc/{pid}/task")
    except OSError:
        return []


def cpu_seconds(pid):
    total = 0
    for tid in _threads(pid):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # the thread ended meanwhile
    return total / 1e9


def switches(pid):
    total = 0
    for tid in _threads(pid):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if "ctxt_switches:" in line:
                        total += int(line.split(":")[1])
        except OSError:
            pass
    return total


def status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def sample(pid):
    return {"rss_kib": status(pid, "VmRSS"), "hwm_kib": status(pid, "VmHWM"),
            "threads": status(pid, "Threads"), "fds": open_fds(pid)}
