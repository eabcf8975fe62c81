#!/usr/bin/env bash
# Runs the client against a local devcloud, without a desktop, and shows it at work:
#   - devcloud (http, ephemeral port) with a demo user and a few files on the service;
#   - tervio (QT_QPA_PLATFORM=offscreen) on a new sync folder, logged in with that account;
#   - the time from the start until everything is synced, both sides' contents, one change made
#     on each side arriving on the other, the client's idle memory, and a clean end (SIGTERM, exit
#     status 0).
# Everything lives in a temporary folder that is removed at the end.
#
#   scripts/demo-client.sh [BUILD_DIR]      (default build/release; needs bin/tervio and bin/devcloud)
# KD_DEMO_KEEP=1 keeps the temporary folder (the client's log is in data/tervio/logs).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-${KD_RELEASE_BUILD_DIR:-build/release}}
TERVIO=$BUILD/bin/tervio
DEVCLOUD=$BUILD/bin/devcloud
for b in "$TERVIO" "$DEVCLOUD"; do
  [ -x "$b" ] || { echo "missing: $b"; exit 1; }
done

WORK=$(mktemp -d /tmp/tervio-demo.XXXXXX)
chmod 700 "$WORK"
DC_PID=
CLIENT_PID=
cleanup() {
  [ -n "$CLIENT_PID" ] && kill -TERM "$CLIENT_PID" 2>/dev/null && wait "$CLIENT_PID" 2>/dev/null || true
  [ -n "$DC_PID" ] && kill -TERM "$DC_PID" 2>/dev/null && wait "$DC_PID" 2>/dev/null || true
  [ -n "${KD_DEMO_KEEP:-}" ] && echo "kept: $WORK" || rm -rf "$WORK"
}
trap cleanup EXIT

now_ms() { date +%s%3N; }
fail() { echo "demo: $*" >&2; exit 1; }

# ---- devcloud ---------------------------------------------------------------------------------
"$DEVCLOUD" --port 0 --https-port -1 >"$WORK/devcloud.out" 2>"$WORK/devcloud.err" &
DC_PID=$!
for _ in $(seq 1 200); do
  grep -q '^devcloud listening' "$WORK/devcloud.out" 2>/dev/null && break
  sleep 0.05
done
PORT=$(sed -n 's/^devcloud listening http=\([0-9]*\).*/\1/p' "$WORK/devcloud.out")
[ -n "$PORT" ] || fail "devcloud did not start"
BASE="http://127.0.0.1:$PORT"
control() { curl -sf -X "$1" "$BASE$2" -H 'Content-Type: application/json' ${3:+-d "$3"}; }

USER_ID=5001
PASSWORD=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
control POST /_control/users "{\"name\":\"demo\",\"password\":\"$PASSWORD\",\"userId\":$USER_ID}" >/dev/null
control POST /_control/model/folders "{\"space\":$USER_ID,\"path\":\"/Documents\"}" >/dev/null
control POST /_control/model/files "{\"space\":$USER_ID,\"path\":\"/Documents/notes.txt\",\"text\":\"Tervio demo notes\\n\"}" >/dev/null
control POST /_control/model/files "{\"space\":$USER_ID,\"path\":\"/readme.txt\",\"text\":\"Welcome to the demo space\\n\"}" >/dev/null
control POST /_control/model/files "{\"space\":$USER_ID,\"path\":\"/Pictures/photo.bin\",\"pattern\":{\"size\":3145728,\"seed\":7}}" >/dev/null
echo "devcloud on port $PORT with user demo ($USER_ID) and 3 files"

# The password goes to the client in a private file, never on its command line.
umask 077
printf '%s\n' "$PASSWORD" >"$WORK/password"
# Every address of the service points at devcloud (the address settings of the config file).
mkdir -p "$WORK/config/tervio" "$WORK/run" "$WORK/data"
cat >"$WORK/config/tervio/config.ini" <<EOF
[service]
apiHost=127.0.0.1:$PORT
webHost=127.0.0.1:$PORT
EOF

server_names() {
  control GET "/_control/model/space?id=$USER_ID" |
    grep -o '"extension":"[^"]*","fileName":"[^"]*"\|"id":[0-9]*,"name":"[^"]*"' |
    sed -e 's/"extension":"\([^"]*\)","fileName":"\([^"]*\)"/file   \2.\1/' -e 's/"id":[0-9]*,"name":"\([^"]*\)"/folder \1/' |
    sed -e 's/\.$//' | sort
}
LOG=$WORK/data/tervio/logs/tervio.log
count_done() {
  local n
  n=$(grep -c '状态机：进入SyncDone状态' "$LOG" 2>/dev/null) || true
  echo "${n:-0}"
}
done_more_than() { [ "$(count_done)" -gt "$1" ]; }
wait_for() {  # wait_for SECONDS COMMAND...
  local limit=$1; shift
  local end=$(( $(date +%s) + limit ))
  until "$@"; do
    [ "$(date +%s)" -lt "$end" ] || return 1
    sleep 0.1
  done
}

# ---- the client -------------------------------------------------------------------------------
SYNC=$WORK/sync
START=$(now_ms)
env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$WORK/run" XDG_CONFIG_HOME="$WORK/config" \
  TERVIO_DATA_DIR="$WORK/data" TERVIO_HTTPS=0 TERVIO_ACCOUNT=demo TERVIO_PASSWORD_FILE="$WORK/password" \
  TERVIO_SYNC_ROOT="$SYNC" "$TERVIO" >"$WORK/client.out" 2>&1 &
CLIENT_PID=$!
wait_for 180 done_more_than 0 || { tail -20 "$LOG" 2>/dev/null; fail "the client did not finish its first sync"; }
DONE=$(now_ms)
echo "start to synced: $((DONE - START)) ms"
echo "-- sync folder:"
(cd "$SYNC" && find . -not -name '.' -not -path './.tervio.cache*' -not -name desktop.ini | sort | sed 's/^\.\///')
echo "-- service:"
server_names

# ---- one change on each side ------------------------------------------------------------------
echo "local change made at $(date +%T)" >"$SYNC/from-local.txt"
control POST /_control/model/files "{\"space\":$USER_ID,\"path\":\"/from-service.txt\",\"text\":\"made on the service\\n\"}" >/dev/null
T0=$(now_ms)
wait_for 60 test -f "$SYNC/from-service.txt" || fail "the service's new file did not arrive"
echo "service -> folder: from-service.txt arrived after $(( $(now_ms) - T0 )) ms"
wait_for 60 sh -c "curl -sf '$BASE/_control/model/space?id=$USER_ID' | grep -q '\"fileName\":\"from-local\"'" ||
  fail "the local file did not reach the service"
echo "folder -> service: from-local.txt arrived after $(( $(now_ms) - T0 )) ms"

# ---- idle memory ------------------------------------------------------------------------------
BEFORE=$(count_done)
wait_for 60 done_more_than "$BEFORE" || true
sleep 3
RSS=$(awk '/^VmRSS/ {print $2}' "/proc/$CLIENT_PID/status")
echo "idle resident memory: $((RSS / 1024)) MB (goal: under 60 MB)"

# ---- clean end --------------------------------------------------------------------------------
kill -TERM "$CLIENT_PID"
set +e
wait "$CLIENT_PID"
STATUS=$?
set -e
CLIENT_PID=
echo "client ended with status $STATUS"
[ "$STATUS" -eq 0 ] || { tail -20 "$LOG"; fail "the client did not end cleanly"; }
kill -TERM "$DC_PID"
wait "$DC_PID" 2>/dev/null || true
DC_PID=
echo "demo done"
