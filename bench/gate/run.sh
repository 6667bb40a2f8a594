#!/usr/bin/env bash
# Gate echo round trips per second against the bare Beast echo server, with
# the same load client, at 100 and 1,000 connections and 64- and 256-byte
# bodies; then resident memory per idle WebSocket connection on the gate.
#
#   bench/gate/run.sh [build dir]      (default build/bench)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/bench}
bin=$build/bench/gate
seconds=${SECONDS_PER_RUN:-5}
ulimit -n 65536 2>/dev/null || true

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

bare_port=$(free_port)
"$bin/bare_echo" "$bare_port" & bare_pid=$!
gate_port=$(free_port)
"$bin/gate_echo" "127.0.0.1:$gate_port" >/dev/null & gate_pid=$!
trap 'kill $bare_pid $gate_pid 2>/dev/null || true; wait 2>/dev/null || true' EXIT
sleep 1

for conns in 100 1000; do
  for body in 64 256; do
    bare=$("$bin/gate_load" --port "$bare_port" --conns "$conns" --body "$body" --seconds "$seconds" --bare)
    gate=$("$bin/gate_load" --port "$gate_port" --conns "$conns" --body "$body" --seconds "$seconds")
    b=$(sed -n 's/.*round_trips_per_sec=\([0-9]*\).*/\1/p' <<<"$bare")
    g=$(sed -n 's/.*round_trips_per_sec=\([0-9]*\).*/\1/p' <<<"$gate")
    echo "conns=$conns body=$body bare=$b gate=$g ratio=$(python3 -c "print(f'{$g/$b:.2f}')")"
  done
done
# A fresh gate, so memory freed by the runs above does not hide the growth.
kill "$gate_pid" 2>/dev/null || true
wait "$gate_pid" 2>/dev/null || true
idle_port=$(free_port)
"$bin/gate_echo" "127.0.0.1:$idle_port" >/dev/null & gate_pid=$!
sleep 1
"$bin/gate_load" --port "$idle_port" --conns 1000 --idle --pid "$gate_pid"
