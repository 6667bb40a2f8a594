#!/usr/bin/env bash
# The whole player road under load: GET "/version" on initial, sign-in and
# selection on login, game login, initial cat, then a mix of rolls, building
# level-ups and draws (ACTIONS each), for PLAYERS new players at most
# CONCURRENCY at a time: the account road over TCP, then the wallet road
# over WebSocket (its sign-in waits 500 ms on one of login's 50 workers).
#
#   bench/road/run.sh [build dir]      (default build/bench)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/bench}
players=${PLAYERS:-1000}
concurrency=${CONCURRENCY:-100}
actions=${ACTIONS:-30}
client_cpus=${CLIENT_CPUS:-2-7}
ulimit -n 65536 2>/dev/null || true
source bench/load/area.sh
load() { taskset -c "$client_cpus" "$BIN_LOAD" "$@"; }

trap 'area_stop' EXIT
area_start "$build"
area=(--initial "127.0.0.1:$INITIAL_PORT" --game "127.0.0.1:$GAME_WS_PORT")
echo "== account road over TCP"
load road "${area[@]}" --login "127.0.0.1:$LOGIN_TCP_PORT" --road account --players "$players" \
  --concurrency "$concurrency" --actions "$actions" --seconds 600 | sed -n '/^step/,$p'
echo "== wallet road over WebSocket"
load road "${area[@]}" --login "127.0.0.1:$LOGIN_WS_PORT" --login-ws --road wallet --players "$players" \
  --concurrency "$concurrency" --actions "$actions" --seconds 600 | sed -n '/^step/,$p'
