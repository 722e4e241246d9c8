#!/usr/bin/env bash
# The dashboard and the alert rules against real data: a real keepalived runs in a sandbox
# (private PID, mount and network namespaces), zorvane runs beside it with the packaged
# settings file (plus a check command), and a real Prometheus scrapes zorvane every second
# with the packaged alert rules loaded. Every dashboard query must parse and return series,
# every rule must evaluate cleanly, and the alerts that keepalived deserves must be raised.
set -euo pipefail
src=${ZORVANE_SOURCE_DIR:?}
export ZORVANE_BIN=${ZORVANE_BIN:?} ZORVANE_SOURCE_DIR=$src

[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root for the keepalived sandbox"; exit 77; }
for tool in prometheus keepalived python3 curl unshare nsenter; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (run scripts/deps)"; exit 77; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The packaged settings file, unchanged but for a check command that succeeds for every
# address, so that the check command's panel has series too.
sed 's|^keepalived_check_script: .*|keepalived_check_script: "test -n"|' \
  "$src/packaging/zorvane.yaml" >"$work/zorvane.yaml"
grep -q '^keepalived_check_script: "test -n"' "$work/zorvane.yaml"

# Not exec'd: the shell stays to run the trap that removes $work.
status=0
timeout --kill-after=10 110 "$src/tests/integration/sandbox/keepalived-sandbox" -q \
  -z "$work/zorvane.yaml" -- bash "$src/tests/integration/operator_kit/prometheus_in_sandbox.sh" ||
  status=$?
exit "$status"
