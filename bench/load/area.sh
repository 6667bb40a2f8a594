# Sourced by the bench run.sh scripts: starts one area as scripts/run-area
# does (Redis, NATS, the MongoDB stand-in, then initial, login and game with
# the sample resources and a "_local.yaml" overlay each), but on free
# loopback ports, in a fresh folder, from a given build folder, and with
# the overlays a load run needs:
#   game: FrequentReqTotalCountLimit raised (the default 30 requests a second
#         per connection would refuse a client that keeps one request in
#         flight), MaxConnNum 12000 (room for 10,000 players and the bench);
#   login: PasswordHashIterations from LOGIN_PASSWORD_ITERATIONS when set
#          (set in a copy of the base file);
#          LOGIN_WRAPPER (for example "taskset -c 0") runs login under a command.
#
#   source bench/load/area.sh; area_start build/bench; ...; area_stop
# Sets AREA_DIR, REDIS_PORT, REDIS_PASSWORD, INITIAL_PORT, LOGIN_HTTP_PORT,
# LOGIN_TCP_PORT, LOGIN_WS_PORT, GAME_WS_PORT, LOGIN_PID, GAME_PID; BIN_LOAD
# is the load client.

area_free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
area_port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
area_q() { printf "'%s'" "${1//\'/\'\'}"; }

area_bin() {  # target name
  find "$AREA_BUILD" -type f -perm -u+x -name "$1" -not -path '*/CMakeFiles/*' 2>/dev/null | head -n 1
}

area_wait_port() {  # port what log
  for _ in $(seq 1 200); do
    area_port_open "$1" && return 0
    sleep 0.1
  done
  echo "area: $2 did not open port $1; see $3" >&2
  tail -n 20 "$3" >&2 || true
  return 1
}

# <AREA_DIR>/<name>/resources: links to the sample files, the overlay from stdin.
area_prepare() {  # name overlay-file
  local dir=$AREA_DIR/$1 e
  mkdir -p "$dir/launch_status" "$dir/resources/conf"
  for e in "$AREA_ROOT"/resources/*; do
    [[ $(basename "$e") == conf ]] || ln -sfn "$e" "$dir/resources/"
  done
  for e in "$AREA_ROOT"/resources/conf/*.yaml; do
    [[ $e == *_local.yaml ]] || ln -sfn "$e" "$dir/resources/conf/"
  done
  cat >"$dir/resources/conf/$2"
}

# Starts a program in its folder and waits for "success" and its ports.
area_run() {  # name process-name wrapper ports...
  local name=$1 proc=$2 wrapper=$3
  shift 3
  local dir=$AREA_DIR/$name bin
  bin=$(area_bin "$name")
  [[ -n $bin ]] || { echo "area: $name is not built in $AREA_BUILD" >&2; return 1; }
  rm -f "$dir/launch_status/$proc"
  # shellcheck disable=SC2086
  (cd "$dir" && exec $wrapper "$bin" >"$dir/program_output.log" 2>&1 </dev/null) &
  local pid=$!
  eval "AREA_PID_$name=$pid"
  for _ in $(seq 1 900); do
    if [[ $(cat "$dir/launch_status/$proc" 2>/dev/null) == success ]]; then
      local ok=1 p
      for p in "$@"; do area_port_open "$p" || ok=0; done
      ((ok)) && return 0
    fi
    if [[ $(cat "$dir/launch_status/$proc" 2>/dev/null) == fail ]] || ! kill -0 "$pid" 2>/dev/null; then
      break
    fi
    sleep 0.1
  done
  echo "area: $name did not start; last lines of its log:" >&2
  tail -n 20 "$dir/log_info/$proc.log" "$dir/program_output.log" >&2 2>/dev/null || true
  return 1
}

area_start() {  # build-dir
  AREA_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  AREA_BUILD=$(cd "$1" && pwd)
  AREA_DIR=$(mktemp -d "${TMPDIR:-/tmp}/bench-area-XXXXXX")
  BIN_LOAD=$(area_bin load_client)
  AREA_PIDS=()
  mkdir -p "$AREA_DIR"/{redis,mongo,logs}
  REDIS_PORT=$(area_free_port); NATS_PORT=$(area_free_port); MONGO_PORT=$(area_free_port)
  INITIAL_PORT=$(area_free_port); LOGIN_HTTP_PORT=$(area_free_port); LOGIN_TCP_PORT=$(area_free_port)
  LOGIN_WS_PORT=$(area_free_port); GAME_WS_PORT=$(area_free_port); GAME_PPROF_PORT=$(area_free_port)
  REDIS_PASSWORD=bench-redis-password
  NATS_TOKEN=bench-nats-token
  LOGIN_TOKEN=bench-inner-token-0123456789abcdef0123
  redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --requirepass "$REDIS_PASSWORD" \
    --dir "$AREA_DIR/redis" --save '' --appendonly no >"$AREA_DIR/logs/redis.log" 2>&1 &
  AREA_PIDS+=($!)
  nats-server -a 127.0.0.1 -p "$NATS_PORT" --auth "$NATS_TOKEN" >"$AREA_DIR/logs/nats.log" 2>&1 &
  AREA_PIDS+=($!)
  "$(area_bin mongo_standin)" --bind 127.0.0.1 --port "$MONGO_PORT" --dbpath "$AREA_DIR/mongo" \
    >"$AREA_DIR/logs/mongo.log" 2>&1 &
  AREA_PIDS+=($!)
  area_wait_port "$REDIS_PORT" redis "$AREA_DIR/logs/redis.log" || return 1
  area_wait_port "$NATS_PORT" nats "$AREA_DIR/logs/nats.log" || return 1
  area_wait_port "$MONGO_PORT" mongo "$AREA_DIR/logs/mongo.log" || return 1

  area_prepare initial server_http_initial_local.yaml <<EOF
ListenPort: $INITIAL_PORT
ServerList:
  - Address: 127.0.0.1:$LOGIN_WS_PORT
    Name: login-1
RedisAddress: 127.0.0.1:$REDIS_PORT
RedisPassword: $(area_q "$REDIS_PASSWORD")
NatsUrl: nats://127.0.0.1:$NATS_PORT
NatsToken: $(area_q "$NATS_TOKEN")
IsDevelopment: true
AuthToken: bench-initial-token-0123456789abcdef01
AddressOfPProf: 127.0.0.1:$(area_free_port)
EOF
  area_run initial http_initial "" "$INITIAL_PORT" || return 1
  AREA_PIDS+=("$AREA_PID_initial")

  area_prepare login server_login_local.yaml <<EOF
IsDevelopment: true
DBUrl: $(area_q "mongodb://127.0.0.1:$MONGO_PORT")
DBName: bench_area1
RedisAddress: 127.0.0.1:$REDIS_PORT
RedisPassword: $(area_q "$REDIS_PASSWORD")
NatsUrl: nats://127.0.0.1:$NATS_PORT
NatsToken: $(area_q "$NATS_TOKEN")
OpsRedisAddress: 127.0.0.1:$REDIS_PORT
OpsRedisPassword: $(area_q "$REDIS_PASSWORD")
LoginServerPublicHttpUrl: http://127.0.0.1:$LOGIN_HTTP_PORT
AuthToken: $(area_q "$LOGIN_TOKEN")
ServerLoginHttpPort: $LOGIN_HTTP_PORT
ServerLoginTcpPort: $LOGIN_TCP_PORT
ServerLoginWSPort: $LOGIN_WS_PORT
AddressOfPProf: 127.0.0.1:$(area_free_port)
IsCreateDefaultServer: true
TempDefaultServerGameWSAddr: ws://127.0.0.1:$GAME_WS_PORT/
TempDefaultServerGameWSAddrBind: 127.0.0.1:$GAME_WS_PORT
TempDefaultServerGameIndex: 0
TempDefaultServerConfigToken: bench-game-config-token
EOF
  # A copy of the base with the key set: replaced where the base names it (an
  # appended second key would lose to the first), added where it does not.
  if [[ -n ${LOGIN_PASSWORD_ITERATIONS:-} ]]; then
    local base=$AREA_DIR/login/resources/conf/server_login.yaml
    cp --remove-destination "$AREA_ROOT/resources/conf/server_login.yaml" "$base"
    if grep -q '^PasswordHashIterations:' "$base"; then
      sed -i "s/^PasswordHashIterations:.*/PasswordHashIterations: $LOGIN_PASSWORD_ITERATIONS/" "$base"
    else
      echo "PasswordHashIterations: $LOGIN_PASSWORD_ITERATIONS" >>"$base"
    fi
  fi
  area_run login login "${LOGIN_WRAPPER:-}" "$LOGIN_HTTP_PORT" "$LOGIN_TCP_PORT" "$LOGIN_WS_PORT" || return 1
  LOGIN_PID=$AREA_PID_login
  AREA_PIDS+=("$LOGIN_PID")

  area_prepare game server_game_local.yaml <<EOF
ServerGameIndex: 0
HttpLoginServerAddress: 127.0.0.1:$LOGIN_HTTP_PORT
AuthTokenForHttpLoginServer: $(area_q "$LOGIN_TOKEN")
AddressOfPProf: 127.0.0.1:$GAME_PPROF_PORT
MaxConnNum: 12000
IsDevelopment: true
EOF
  cat >"$AREA_DIR/game/resources/conf/logic_config_local.yaml" <<EOF
FrequentReqTotalPerSecond: 1
FrequentReqTotalCountLimit: 100000000
EOF
  area_start_game || return 1
  echo "area: up in $AREA_DIR (initial $INITIAL_PORT, login tcp $LOGIN_TCP_PORT ws $LOGIN_WS_PORT, game ws $GAME_WS_PORT)"
}

area_start_game() {
  area_run game game "${GAME_WRAPPER:-}" "$GAME_WS_PORT" || return 1
  GAME_PID=$AREA_PID_game
}

# SIGTERM to the game; AREA_STOP_SECONDS is the time until it ended. Call
# it in the shell that started the game (not inside "$(...)"), which alone
# can wait for it.
area_stop_game() {
  local t0 t1
  t0=$(date +%s.%N)
  kill -TERM "$GAME_PID" 2>/dev/null || return 0
  wait "$GAME_PID" 2>/dev/null || true
  t1=$(date +%s.%N)
  AREA_STOP_SECONDS=$(python3 -c "print(f'{$t1 - $t0:.2f}')")
  GAME_PID=
}

area_stop() {
  local i
  [[ -n ${GAME_PID:-} ]] && kill -TERM "$GAME_PID" 2>/dev/null && wait "$GAME_PID" 2>/dev/null
  for ((i = ${#AREA_PIDS[@]} - 1; i >= 0; i--)); do
    kill -TERM "${AREA_PIDS[i]}" 2>/dev/null || true
    wait "${AREA_PIDS[i]}" 2>/dev/null || true
  done
  if [[ -z ${KEEP_AREA:-} ]]; then rm -rf "$AREA_DIR"; else echo "area: kept $AREA_DIR"; fi
}
