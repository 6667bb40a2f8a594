#!/usr/bin/env bash
# Login server figures with login pinned to one core (LOGIN_CPU, default 0)
# and the load client on CLIENT_CPUS (default 2-7), each with the load
# average beside it:
#   the wallet road (nonce, signature, sign-in) from 200 clients against its
#   cap: a 500 ms pause per sign-in on a timer (no worker held), so each
#   client signs in at most twice a second, 400 per second;
#   the account road (development mode) with selection from 50 clients:
#   sign-ins per second on the one core and login's CPU time per sign-in,
#   once with the default password work factor and once with
#   PasswordHashIterations 1 (the cost outside the work factor);
#   beside them CSPing round trips on login from the same client.
#
#   bench/login_load/run.sh [build dir]      (default build/bench)
# PARTS picks figures (default "wallet account factor1"); a build dir holding
# only the programs (login, initial, game, mongo_standin, load_client) will do.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/bench}
seconds=${SECONDS_PER_RUN:-10}
login_cpu=${LOGIN_CPU:-0}
client_cpus=${CLIENT_CPUS:-2-7}
parts=" ${PARTS:-wallet account factor1} "
ulimit -n 65536 2>/dev/null || true
source bench/load/area.sh

field() { { grep -oE "(^| )$1=[0-9.]+" <<<"$2" || true; } | tail -n 1 | sed 's/.*=//'; }
ratio() { python3 -c "a,b=${1:-0},${2:-0}; print(f'{a/b:.2f}' if b else 'n/a')"; }
load() { taskset -c "$client_cpus" "$BIN_LOAD" "$@"; }
run_load() {
  local out
  out=$(load "$@" 2>&1) || { echo "$out"; return 1; }
  echo "$out" | sed -n '/^step/,$p'
  LAST=$(echo "$out" | tail -n 1)
  CPU_MS=$(field server_cpu_ms_per_signin "$out")
}
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

export LOGIN_WRAPPER="taskset -c $login_cpu"
trap 'area_stop' EXIT
area_start "$build"
login=(--login "127.0.0.1:$LOGIN_TCP_PORT" --pid "$LOGIN_PID")
echo "login on CPU $login_cpu, load client on CPUs $client_cpus; $(nproc) CPUs"

if [[ $parts == *" wallet "* ]]; then
run_load signin "${login[@]}" --road wallet --players 200 --seconds "$seconds" --warmup 3 --no-select
w=$(field signin_per_sec "$LAST")
echo "FIGURE wallet_signins_per_sec=$w cap=400 ratio=$(ratio "$w" 400) goal>=0.9 login_cpu=$(field server_cpu "$LAST") load=\"$(loadavg)\""
fi

if [[ $parts == *" account "* ]]; then
run_load signin "${login[@]}" --road account --players 50 --seconds "$seconds" --tag d
a=$(field signin_per_sec "$LAST"); a_ms=$CPU_MS; a_cpu=$(field server_cpu "$LAST")
run_load login-ping "${login[@]}" --players 50 --seconds "$seconds"
p=$(field login_ping_per_sec "$LAST")
echo "FIGURE account_signins_with_select_per_sec=$a (default work factor) login_cpu=$a_cpu cpu_ms_per_signin=$a_ms login_ping=$p ratio=$(ratio "$a" "$p") load=\"$(loadavg)\""
fi

[[ $parts == *" factor1 "* ]] || exit 0
area_stop
export LOGIN_PASSWORD_ITERATIONS=1
area_start "$build"
login=(--login "127.0.0.1:$LOGIN_TCP_PORT" --pid "$LOGIN_PID")
run_load signin "${login[@]}" --road account --players 50 --seconds "$seconds" --tag i
a=$(field signin_per_sec "$LAST"); a_ms=$CPU_MS; a_cpu=$(field server_cpu "$LAST")
run_load login-ping "${login[@]}" --players 50 --seconds "$seconds"
p=$(field login_ping_per_sec "$LAST")
echo "FIGURE account_signins_with_select_per_sec=$a (work factor 1) login_cpu=$a_cpu cpu_ms_per_signin=$a_ms goal<=0.5 login_ping=$p ratio=$(ratio "$a" "$p") load=\"$(loadavg)\""
