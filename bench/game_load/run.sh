#!/usr/bin/env bash
# Game server figures, each beside its same-run baseline and the load average:
#   CSPing round trips through the game's logic thread against the gate echo
#   program (same client, same server CPUs), at 100 and 1,000 players;
#   CSMapRollReq against CSPing on the same players (4,000 of them, since a
#   new player holds 50 dice);
#   in a fresh area: resident memory per cached and per connected player at
#   10,000 players, then SIGTERM with those 10,000 modified players cached,
#   the time it takes, and a restart checking every player's board and dice.
#
# The game and the echo program run on SERVER_CPUS (default 0,1), the load
# client on CLIENT_CPUS (default 2-7).
#
# PARTS (default "ping roll hold") picks the parts to run.
#
#   bench/game_load/run.sh [build dir]      (default build/bench; cmake --preset bench first)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/bench}
seconds=${SECONDS_PER_RUN:-5}
server_cpus=${SERVER_CPUS:-0,1}
client_cpus=${CLIENT_CPUS:-2-7}
hold_players=${HOLD_PLAYERS:-10000}
parts=" ${PARTS:-ping roll hold} "
roll_players=${ROLL_PLAYERS:-4000}
ulimit -n 65536 2>/dev/null || true
source bench/load/area.sh

field() { { grep -oE "(^| )$1=[0-9.]+" <<<"$2" || true; } | tail -n 1 | sed 's/.*=//'; }
# The watched server's system calls and context switches per message.
counters() { echo "syscalls/msg=$(field server_syscalls_per_msg "$1") cs/msg=$(field server_cs_per_msg "$1")"; }
ratio() { python3 -c "a,b=${1:-0},${2:-0}; print(f'{a/b:.2f}' if b else 'n/a')"; }
load() { taskset -c "$client_cpus" "$BIN_LOAD" "$@"; }
run_load() {  # label args... : prints the client's output, keeps its last line
  local out
  out=$(load "$@" 2>&1) || { echo "$out"; return 1; }
  echo "$out" | sed -n '/^step/,$p'
  LAST=$(echo "$out" | tail -n 1)
}

GAME_WRAPPER="taskset -c $server_cpus"
if [[ $parts == *" ping "* || $parts == *" roll "* ]]; then
trap 'area_stop; [[ -n ${echo_pid:-} ]] && kill $echo_pid 2>/dev/null; true' EXIT
area_start "$build"
echo_port=$(area_free_port)
taskset -c "$server_cpus" "$(area_bin gate_echo)" "127.0.0.1:$echo_port" >/dev/null 2>&1 &
echo_pid=$!
area_wait_port "$echo_port" gate_echo /dev/null
game=(--game "127.0.0.1:$GAME_WS_PORT" --redis "127.0.0.1:$REDIS_PORT" --redis-password "$REDIS_PASSWORD")
echo "game and echo on CPUs $server_cpus, load client on CPUs $client_cpus; $(nproc) CPUs"

first=1000000
for players in 100 1000; do
  [[ $parts == *" ping "* ]] || break
  run_load echo --game "127.0.0.1:$echo_port" --players "$players" --seconds "$seconds" --pid "$echo_pid"
  e=$(field echo_per_sec "$LAST"); ecpu=$(field client_cpu "$LAST"); ecount=$(counters "$LAST")
  run_load ping "${game[@]}" --first "$first" --players "$players" --seconds "$seconds" --pid "$GAME_PID"
  p=$(field ping_per_sec "$LAST"); pcpu=$(field client_cpu "$LAST"); pcount=$(counters "$LAST")
  first=$((first + players))
  echo "FIGURE players=$players gate_echo=$e (client_cpu=$ecpu $ecount) game_ping=$p (client_cpu=$pcpu $pcount) ratio=$(ratio "$p" "$e") goal>=0.7 load=\"$(cut -d' ' -f1-3 /proc/loadavg)\""
done

if [[ $parts == *" roll "* ]]; then
run_load roll "${game[@]}" --first "$first" --players "$roll_players" --seconds 3 --warmup 0.5 --pid "$GAME_PID"
r=$(field roll_per_sec "$LAST"); rcount=$(counters "$LAST")
run_load ping "${game[@]}" --first "$first" --players "$roll_players" --seconds 3 --warmup 0.5 --pid "$GAME_PID"
p=$(field ping_per_sec "$LAST"); pcount=$(counters "$LAST")
echo "FIGURE players=$roll_players game_roll=$r ($rcount) game_ping=$p ($pcount) ratio=$(ratio "$r" "$p") goal>=0.6 load=\"$(cut -d' ' -f1-3 /proc/loadavg)\""
fi

# A fresh area, so that the players above do not count.
kill "$echo_pid" 2>/dev/null || true
area_stop
fi
[[ $parts == *" hold "* ]] || exit 0
trap 'area_stop' EXIT
area_start "$build"
game=(--game "127.0.0.1:$GAME_WS_PORT" --redis "127.0.0.1:$REDIS_PORT" --redis-password "$REDIS_PASSWORD")
state=$AREA_DIR/hold_state.txt
out=$AREA_DIR/hold.out
load hold "${game[@]}" --first 5000000 --players "$hold_players" --concurrency 200 --pid "$GAME_PID" \
  --modify --state "$state" --seconds 600 >"$out" 2>&1 &
hold_pid=$!
while ! grep -q '^READY' "$out"; do
  kill -0 "$hold_pid" 2>/dev/null || { cat "$out"; exit 1; }
  sleep 1
done
grep -E '^(cached|connected|modified) ' "$out"
area_stop_game
stop_s=$AREA_STOP_SECONDS
wait "$hold_pid" || true
# The stop's stages from the game's log: the forced save of every cached
# player starting, and "Server Closed".
stages=$(python3 - "$AREA_DIR/game/log_info/game.log" <<'PY'
import sys, datetime
def at(line):
    return datetime.datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S.%f")
start = save = closed = None
for line in open(sys.argv[1], errors="replace"):
    if "ForceSaveAllCacheData" in line and save is None: save = at(line)
    if "Server Closed" in line: closed = at(line)
print(f"force_save_to_closed_s={(closed - save).total_seconds():.2f}" if save and closed else "server_closed_logged=no")
PY
)
cp "$AREA_DIR/game/log_info/game.log" "${TMPDIR:-/tmp}/game_load_shutdown_game.log" 2>/dev/null || true
echo "FIGURE shutdown_players=$hold_players sigterm_to_exit_s=$stop_s $stages goal<=10s load=\"$(cut -d' ' -f1-3 /proc/loadavg)\""
area_start_game
verify=$(load verify "${game[@]}" --state "$state" --concurrency 200 2>&1) || true
echo "$verify" | grep -E '^(player|verified)'
echo "FIGURE $(echo "$verify" | grep '^verified')"
