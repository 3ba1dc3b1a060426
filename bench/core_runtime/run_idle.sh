#!/usr/bin/env bash
# Runs the idle benchmark: ./run_idle.sh BUILD_DIR [IDLE_SECONDS]  (default 60)
# First as it is (CPU, context switches, memory), then a shorter run under
# `strace -c -f` for the system calls per 10 ms tick (strace slows every call,
# so its run's CPU figure is not the one to quote).
set -euo pipefail
bin="$1/bench/core_runtime/bench_core_runtime_idle"
secs="${2:-60}"
"$bin" --idle-seconds "$secs"
if command -v strace >/dev/null; then
  out=$(mktemp)
  trace_secs=20
  strace -f -c -o "$out" "$bin" --idle-seconds "$trace_secs" >/dev/null
  echo "system calls over ${trace_secs} s idle plus a 10 s bare ticker pair (calls per tick = calls / $(( (trace_secs + 10) * 100 ))):"
  grep -E "calls|futex|sched_yield|clock_nanosleep|nanosleep|epoll|poll|total" "$out"
  rm -f "$out"
fi
