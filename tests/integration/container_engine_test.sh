#!/usr/bin/env bash
# The exporter in container mode, end to end, with every part real: keepalived runs in a
# sandbox (tests/integration/sandbox), the Engine API server of tests/engine stands in for the
# Engine and runs each exec inside keepalived's network namespace (nsenter), and the built
# binary, configured with a container name, is scraped over HTTP. Each scrape makes keepalived
# dump through the Engine, once with "kill -N PID" execs (the pid file is readable) and once
# with container kills (it is not).
set -euo pipefail

fail() { echo "FAILED: $*" >&2; exit 1; }
. "$(dirname "$0")/test_engine.sh"

if [ "${1:-}" = inner ]; then
  # Inside the sandbox: keepalived runs; /tmp, /run and /etc/tamsa-exporter are private.
  W=$2
  cat >/tmp/containers.json <<EOF
{"ka": {"state": "running", "id": "4b65657061",
        "exec_prefix": ["nsenter", "--net=$SANDBOX_NETNS", "--"],
        "main_pid_file": "$KEEPALIVED_PID_FILE"},
 "gone": {"state": "exited", "id": "60e0"}}
EOF
  start_test_engine
  pid=$(cat "$KEEPALIVED_PID_FILE")

  # 1. The pid file is readable: kill execs.
  bash "$ZORVANE_SOURCE_DIR/tests/integration/container_scrape.sh" unix:///tmp/engine.sock \
    "$W/scrape-exec"
  grep -q "\"Cmd\": \[\"kill\", \"-12\", \"$pid\"\]" /tmp/engine.jsonl ||
    { cat /tmp/engine.jsonl; fail "no kill -12 exec for keepalived $pid"; }
  grep -q "\"Cmd\": \[\"kill\", \"-10\", \"$pid\"\]" /tmp/engine.jsonl ||
    fail "no kill -10 exec for keepalived $pid"
  grep -q '"Cmd": \["keepalived", "--signum", "DATA"\]' /tmp/engine.jsonl ||
    fail "no --signum exec"
  grep -q 'Pid found' /tmp/zorvane.log || fail "\"Pid found\" was not logged"
  cp /tmp/zorvane.log "$W/zorvane-exec.log"

  # 2. No pid file on the exporter's side: container kills reach keepalived.
  sed -i 's|^keepalived_pid:.*|keepalived_pid: /nonexistent/keepalived.pid|' \
    /etc/tamsa-exporter/zorvane.yaml
  : >/tmp/engine.jsonl
  : >/tmp/zorvane.log
  bash "$ZORVANE_SOURCE_DIR/tests/integration/container_scrape.sh" unix:///tmp/engine.sock \
    "$W/scrape-kill"
  grep -q '"path": "/v1.43/containers/ka/kill", "query": "signal=12"' /tmp/engine.jsonl ||
    { cat /tmp/engine.jsonl; fail "no container kill with signal 12"; }
  grep -q "Can't find keepalived pid. Falling back to the default process." /tmp/zorvane.log ||
    fail "the fall-back was not logged"
  if grep -q '"kill", "-' /tmp/engine.jsonl; then fail "a kill exec without a pid file"; fi

  # 3. A container that does not run ends start-up: the exec fails, the version is assumed,
  #    and the first signal discovery is fatal.
  sed -i 's|^keepalived_container_name:.*|keepalived_container_name: gone|' \
    /etc/tamsa-exporter/zorvane.yaml
  status=0
  DOCKER_HOST=unix:///tmp/engine.sock "$ZORVANE_BIN" >/tmp/gone.stdout 2>/tmp/gone.stderr ||
    status=$?
  [ "$status" -eq 1 ] || { cat /tmp/gone.stderr; fail "exit status $status, not 1"; }
  for message in 'level=error msg="Error creating exec container"' \
                 'level=warning msg="Version detection failed. Assuming it'"'"'s the latest one."' \
                 'level=fatal msg="Error getting signum"'; do
    grep -q "$message" /tmp/gone.stderr || { cat /tmp/gone.stderr; fail "no $message"; }
  done
  grep -q 'Container 60e0 is not running' /tmp/gone.stderr || fail "the Engine's reason is lost"
  exit 0
fi

[ "$(id -u)" -eq 0 ] || { echo "SKIPPED: needs root for the keepalived sandbox"; exit 77; }
: "${ZORVANE_BIN:?}" "${ZORVANE_SOURCE_DIR:?}"
W=$(mktemp -d /var/tmp/zorvane-container.XXXXXX)
trap 'rm -rf "$W"' EXIT
cat >"$W/zorvane.yaml" <<'EOF'
log:
  level: info
  log_path: /tmp/zorvane.log
keepalived_container_name: ka
keepalived_container_tmp_dir: /tmp
keepalived_pid: /run/keepalived.pid
EOF
export ZORVANE_BIN ZORVANE_SOURCE_DIR
"$ZORVANE_SOURCE_DIR/tests/integration/sandbox/keepalived-sandbox" -q -z "$W/zorvane.yaml" -- \
  bash "$0" inner "$W"

for scrape in "$W/scrape-exec" "$W/scrape-kill"; do
  # The sandbox's demo keepalived: VI_WEB (BACKUP until it takes over as MASTER) with two
  # addresses, VI_DB in FAULT through its failing tracker script.
  grep -Eq 'keepalived_vrrp_state\{iname="VI_WEB",intf="va",ip_address="192.0.2.101",vrid="51"\} [12]$' "$scrape" ||
    { cat "$scrape"; fail "no state of VI_WEB in $scrape"; }
  grep -q 'keepalived_vrrp_state{iname="VI_DB",intf="va",ip_address="192.0.2.200",vrid="52"} 3' "$scrape" ||
    fail "VI_DB is not in FAULT in $scrape"
  grep -q 'keepalived_advertisements_sent_total{iname="VI_WEB",intf="va",vrid="51"}' "$scrape" ||
    fail "no stats of VI_WEB in $scrape"
  grep -q 'keepalived_script_status{name="chk_web"} 1' "$scrape" ||
    fail "no tracker script in $scrape"
done
echo "container access end to end: 3 passed, 0 failed"
