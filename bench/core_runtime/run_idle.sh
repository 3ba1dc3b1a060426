#!/usr/bin/env bash
# Runs the idle benchmark: ./run_idle.sh BUILD_DIR [IDLE_SECONDS]  (default 60)
set -euo pipefail
bin="$1/bench/core_runtime/bench_core_runtime_idle"
"$bin" --idle-seconds "${2:-60}"
