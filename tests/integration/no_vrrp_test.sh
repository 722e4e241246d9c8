#!/usr/bin/env bash
# A real keepalived without a VRRP process, in the test sandbox, scraped through the built
# binary: the host's keepalived (Debian 12's 2.2.7) and that of every release named on the
# command line whose root scripts/keepalived-roots made (bullseye: 2.1.5, trixie: 2.3.3). What
# the release scenario (keepalived_test.cpp) leaves out:
#   - host access to tests/integration/configs/bfd-only.conf, a keepalived whose only child is
#     its BFD process (as a load balancer's only child is its checkers process);
#   - container access through the test Engine (tests/engine) to that one and to
#     tests/fixtures/keepalived-2.2.7/no-vrrp.conf (keepalived's main process alone).
# Each scrape answers keepalived_up 1 and no family of keepalived's but the build information,
# logs no error, and keepalived gets no signal: no dump appears (the main process would write
# keepalived_parent.data, the BFD process keepalived_bfd.data, on the data signal), and the
# Engine is asked for no kill.
set -euo pipefail

fail() { echo "FAILED: $*" >&2; exit 1; }
. "$(dirname "$0")/test_engine.sh"

if [ "${1:-}" = inner ]; then
  W=$2
  config_file() {
    case "$1" in
      no-vrrp.conf) echo "$ZORVANE_SOURCE_DIR/tests/fixtures/keepalived-2.2.7/$1" ;;
      *) echo "$ZORVANE_SOURCE_DIR/tests/integration/configs/$1" ;;
    esac
  }

  exporter_pid=
  start_exporter() {
    "$ZORVANE_BIN" >/tmp/zorvane.stdout 2>/tmp/zorvane.stderr &
    exporter_pid=$!
    for i in $(seq 200); do
      curl -fsS -o /dev/null http://127.0.0.1:8080/healthz 2>/dev/null && return 0
      kill -0 "$exporter_pid" 2>/dev/null && [ "$i" -lt 200 ] ||
        { cat /tmp/zorvane.stderr >&2; fail "the exporter did not come up"; }
      sleep 0.05
    done
  }
  stop_exporter() {
    kill -TERM "$exporter_pid"
    wait "$exporter_pid" ||
      { cat /tmp/zorvane.stderr >&2; fail "the exporter did not stop cleanly"; }
  }
  # Scrapes into $W/$1 and checks what every scrape of a keepalived without instances shows.
  scrape() {
    local out=$W/$1
    curl -fsS http://127.0.0.1:8080/metrics >"$out"
    grep -qx 'keepalived_up 1' "$out" || { cat "$out" /tmp/zorvane.log >&2; fail "$1: not up"; }
    grep -qx 'keepalived_exporter_collection_failures_total 0' "$out" ||
      { cat "$out" >&2; fail "$1: a collection failed"; }
    if grep -E '^keepalived_' "$out" | grep -vqE '^keepalived_(up|build_info|exporter_)'; then
      cat "$out" >&2; fail "$1: families of VRRP instances or scripts"
    fi
  }
  no_errors() {
    if grep -q '^\[ERROR\]' /tmp/zorvane.log; then
      cat /tmp/zorvane.log >&2; fail "$1: errors logged"
    fi
  }
  no_dumps() {
    if ls /tmp/keepalived*.data /tmp/keepalived*.stats /tmp/keepalived*.json >/dev/null 2>&1; then
      ls -l /tmp >&2; fail "$1: keepalived was signalled"
    fi
  }
  use_config() {
    cp "$(config_file "$1")" "$KEEPALIVED_CONF"
    "$KEEPALIVED_SANDBOX" keepalived restart
  }

  # 1. Host access, to the keepalived the sandbox started.
  start_exporter
  scrape host.1
  scrape host.2
  stop_exporter
  no_errors "host access"
  no_dumps "host access"
  # Logged once, when it becomes so.
  logged=$(grep -c 'Keepalived runs no VRRP process: no instance or script to export' \
    /tmp/zorvane.log || true)
  [ "$logged" = 1 ] ||
    { cat /tmp/zorvane.log >&2; fail "host access: the decision logged $logged times"; }

  # 2. Container access: the Engine runs each exec in keepalived's network namespace.
  cat >/tmp/containers.json <<EOF
{"ka": {"state": "running", "id": "4b65657061",
        "exec_prefix": ["nsenter", "--net=$SANDBOX_NETNS", "--"],
        "main_pid_file": "$KEEPALIVED_PID_FILE"}}
EOF
  start_test_engine
  cat >/etc/tamsa-exporter/zorvane.yaml <<EOF
keepalived_pid: $KEEPALIVED_PID_FILE
keepalived_container_name: ka
keepalived_container_tmp_dir: /tmp
log:
  level: info
  log_path: /tmp/zorvane.log
EOF
  export DOCKER_HOST=unix:///tmp/engine.sock
  for config in no-vrrp.conf bfd-only.conf; do
    use_config "$config"
    : >/tmp/zorvane.log
    start_exporter
    : >/tmp/engine.jsonl
    scrape "container-$config.1"
    scrape "container-$config.2"
    stop_exporter
    no_errors "container access, $config"
    no_dumps "container access, $config"
    pid=$(cat "$KEEPALIVED_PID_FILE")
    grep -q "\"Cmd\": \[\"cat\", \"/proc/$pid/task/$pid/children\", \"/proc/$pid/status\"\]" \
      /tmp/engine.jsonl ||
      { cat /tmp/engine.jsonl >&2; fail "container access, $config: no look at keepalived"; }
    if grep -qE '/kill"|"Cmd": \["kill"' /tmp/engine.jsonl; then
      cat /tmp/engine.jsonl >&2; fail "container access, $config: keepalived was signalled"
    fi
  done
  exit 0
fi

[ "$(id -u)" -eq 0 ] || { echo "SKIPPED: needs root for the keepalived sandbox"; exit 77; }
: "${ZORVANE_BIN:?}" "${ZORVANE_SOURCE_DIR:?}"
command -v keepalived >/dev/null || { echo "SKIPPED: keepalived is not installed"; exit 77; }
roots=${ZORVANE_KEEPALIVED_ROOTS:-/var/cache/zorvane/keepalived-roots}
export ZORVANE_BIN ZORVANE_SOURCE_DIR
passed=0
for release in host "$@"; do
  root_option=()
  if [ "$release" != host ]; then
    if [ ! -s "$roots/$release/.zorvane-root" ]; then
      reason=$(cat "$roots/$release.unavailable" 2>/dev/null || echo "run scripts/keepalived-roots")
      echo "SKIPPED: no keepalived root of $release ($reason)"
      exit 77
    fi
    root_option=(-r "$roots/$release")
  fi
  W=$(mktemp -d /var/tmp/zorvane-no-vrrp.XXXXXX)
  if ! "$ZORVANE_SOURCE_DIR/tests/integration/sandbox/keepalived-sandbox" -q "${root_option[@]}" \
      -c "$ZORVANE_SOURCE_DIR/tests/integration/configs/bfd-only.conf" -- bash "$0" inner "$W"; then
    rm -rf "$W"
    fail "keepalived of $release"
  fi
  rm -rf "$W"
  passed=$((passed + 1))
done
echo "keepalived without VRRP: $passed passed, 0 failed"
