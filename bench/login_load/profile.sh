#!/usr/bin/env bash
# Where login's CPU goes on the account road outside the password work
# factor: the same area and load as run.sh's last figure (login pinned to
# LOGIN_CPU, PasswordHashIterations 1, 50 clients signing in and selecting),
# with `perf record` on login for the middle PERF_SECONDS (default 8).
# Prints login's CPU per sign-in of the run, then the shares of its samples
# by program part (kernel, libraries, login) and the top symbols; the data
# is kept in PERF_OUT (default /tmp/login-perf.data).
#
# PERF_GRAPH=1 records call chains (-g; the bench preset keeps frame
# pointers) and prints the callers of the top symbols; STRACE=1 counts
# login's system calls by thread over the same window (`strace -c -f`)
# instead of sampling.
#
#   bench/login_load/profile.sh [build dir]      (default build/bench)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/bench}
seconds=${SECONDS_PER_RUN:-14}
perf_seconds=${PERF_SECONDS:-8}
perf_out=${PERF_OUT:-/tmp/login-perf.data}
login_cpu=${LOGIN_CPU:-0}
client_cpus=${CLIENT_CPUS:-2-7}
command -v perf >/dev/null || { echo "perf is not installed (Debian: linux-perf)" >&2; exit 1; }
ulimit -n 65536 2>/dev/null || true
source bench/load/area.sh

export LOGIN_WRAPPER="taskset -c $login_cpu" LOGIN_PASSWORD_ITERATIONS=1
trap 'area_stop' EXIT
area_start "$build"
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
taskset -c "$client_cpus" "$BIN_LOAD" signin --login "127.0.0.1:$LOGIN_TCP_PORT" --pid "$LOGIN_PID" \
  --road account --players 50 --seconds "$seconds" --tag p >"$AREA_DIR/load.out" 2>&1 &
load_pid=$!
sleep $(((seconds - perf_seconds) / 2 + 3))
if [[ -n ${STRACE:-} ]]; then
  timeout -s INT "$perf_seconds" strace -c -f -p "$LOGIN_PID" -o "$AREA_DIR/strace.out" || true
  wait "$load_pid"
  grep -oE 'signin_per_sec=[0-9.]+' "$AREA_DIR/load.out" | tail -n 1 || true
  echo "-- system calls of login over ${perf_seconds} s"
  head -n 25 "$AREA_DIR/strace.out"
  exit 0
fi
graph=()
[[ -n ${PERF_GRAPH:-} ]] && graph=(-g)
perf record -q "${graph[@]}" -F 999 -p "$LOGIN_PID" -o "$perf_out" -- sleep "$perf_seconds" 2>/dev/null
wait "$load_pid"
grep -oE 'server_cpu_ms_per_signin=[0-9.]+' "$AREA_DIR/load.out" || true
tail -n 1 "$AREA_DIR/load.out" | grep -oE '(signin_per_sec|server_cpu)=[0-9.]+' || true
echo "-- samples by program part"
perf report -q -i "$perf_out" --sort dso --stdio 2>/dev/null | head -n 15
echo "-- top symbols"
if [[ -n ${PERF_GRAPH:-} ]]; then
  perf report -q -i "$perf_out" --no-children --sort dso,sym --stdio 2>/dev/null | head -n 40
  echo "-- inclusive shares by symbol (children)"
  perf report -q -i "$perf_out" --children --sort sym --stdio -g none 2>/dev/null | head -n 60
else
  perf report -q -i "$perf_out" --sort dso,sym --stdio 2>/dev/null | head -n 40
fi
