#!/usr/bin/env bash
# Gate echo round trips per second against the bare Beast echo server, with
# the same load client, at 100 and 1,000 connections and 64- and 256-byte
# bodies; the median round trip of 100 clients with and without one client
# flooding large compressed claims; resident memory per idle WebSocket
# connection at 10,000 connections.
#
# Each server is pinned to the same CPUs (SERVER_CPUS, default 0,1); the load
# client gets the others (CLIENT_CPUS, default 2-7) and one thread per CPU.
# Every line shows the client's CPU use in cores beside the figure: when it is
# well below the number of client CPUs, the server was the limit; and the
# server's system calls and context switches per round trip (perf stat and
# /proc over the timed window).
#
#   bench/gate/run.sh [build dir]      (default build/bench)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/bench}
bin=$build/bench/gate
seconds=${SECONDS_PER_RUN:-5}
server_cpus=${SERVER_CPUS:-0,1}
client_cpus=${CLIENT_CPUS:-2-7}
ulimit -n 65536 2>/dev/null || true

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }
# The server's system calls and context switches per round trip.
counters() { echo "syscalls/msg=$(field server_syscalls_per_msg "$1") cs/msg=$(field server_cs_per_msg "$1")"; }
load() { taskset -c "$client_cpus" "$bin/gate_load" "$@"; }

bare_port=$(free_port)
taskset -c "$server_cpus" "$bin/bare_echo" "$bare_port" & bare_pid=$!
gate_port=$(free_port)
taskset -c "$server_cpus" "$bin/gate_echo" "127.0.0.1:$gate_port" >/dev/null & gate_pid=$!
trap 'kill $bare_pid $gate_pid 2>/dev/null || true; wait 2>/dev/null || true' EXIT
sleep 1

echo "servers on CPUs $server_cpus, load client on CPUs $client_cpus; $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for conns in 100 1000; do
  for body in 64 256; do
    bare=$(load --port "$bare_port" --conns "$conns" --body "$body" --seconds "$seconds" --bare --pid "$bare_pid")
    gate=$(load --port "$gate_port" --conns "$conns" --body "$body" --seconds "$seconds" --pid "$gate_pid")
    b=$(field round_trips_per_sec "$bare"); g=$(field round_trips_per_sec "$gate")
    echo "conns=$conns body=$body bare=$b (client_cpu=$(field client_cpu "$bare") $(counters "$bare")) gate=$g (client_cpu=$(field client_cpu "$gate") $(counters "$gate")) ratio=$(python3 -c "print(f'{$g/$b:.2f}')") goal>=0.80 load=\"$(cut -d' ' -f1-3 /proc/loadavg)\""
  done
done

quiet=$(load --port "$gate_port" --conns 100 --body 64 --seconds "$seconds")
flood=$(load --port "$gate_port" --conns 100 --body 64 --seconds "$seconds" --flood)
q=$(field median_us "$quiet"); f=$(field median_us "$flood")
echo "median round trip of 100 clients: quiet=${q}us (client_cpu=$(field client_cpu "$quiet")) with one flooding client=${f}us (client_cpu=$(field client_cpu "$flood")) ratio=$(python3 -c "print(f'{$f/max($q,1):.2f}')") goal<=2.00"

# A fresh gate, so memory freed by the runs above does not hide the growth.
kill "$gate_pid" 2>/dev/null || true
wait "$gate_pid" 2>/dev/null || true
idle_port=$(free_port)
taskset -c "$server_cpus" "$bin/gate_echo" "127.0.0.1:$idle_port" >/dev/null & gate_pid=$!
sleep 1
echo "$(load --port "$idle_port" --conns 10000 --idle --pid "$gate_pid") goal<=16KiB"
