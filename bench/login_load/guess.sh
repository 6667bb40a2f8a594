#!/usr/bin/env bash
# Password guessing against login, and what it costs an honest client:
# GUESSERS connections (default 300) from 127.0.0.1 send account sign-ins
# with a wrong password; a second client bound to 127.0.0.2 times its first
# request on a new connection and an account sign-in, quiet and then under
# the guessing (guess_load.cpp). The figure: the honest client's p99 under
# guessing over its quiet p99 (goal at most 2), with login's CPU and the
# load average.
#
#   bench/login_load/guess.sh [build dir]      (default build/bench)
# The area's programs come from the build dir; GUESS_LOAD names the client
# when it is built elsewhere.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/bench}
ulimit -n 65536 2>/dev/null || true
source bench/load/area.sh
trap 'area_stop' EXIT
area_start "$build"
client=${GUESS_LOAD:-$(area_bin guess_load)}
[[ -x $client ]] || { echo "guess_load is not built; see bench/README.md" >&2; exit 1; }
"$client" --login "127.0.0.1:$LOGIN_TCP_PORT" --pid "$LOGIN_PID" --guessers "${GUESSERS:-300}" \
  --seconds "${SECONDS_PER_RUN:-10}" --quiet-source 127.0.0.2
