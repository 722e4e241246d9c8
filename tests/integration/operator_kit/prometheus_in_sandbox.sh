#!/usr/bin/env bash
# Runs inside the keepalived sandbox (its own network namespace, so the default ports are
# free): zorvane with /etc/tamsa-exporter/zorvane.yaml, Prometheus scraping it, then the
# checks of check_prometheus.py.
set -euo pipefail
src=$ZORVANE_SOURCE_DIR
# The packaged settings log to /var/log/zorvane; keep the host's /var/log out of it.
mount -t tmpfs sandbox-log /var/log
work=$(mktemp -d)

"$ZORVANE_BIN" >"$work/zorvane.out" 2>&1 &
zorvane=$!
cat >"$work/prometheus.yml" <<CONFIG
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - $src/monitoring/zorvane-alerts.yml
scrape_configs:
  - job_name: zorvane
    static_configs:
      - targets: ['127.0.0.1:8080']
CONFIG
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
  --web.listen-address=127.0.0.1:9090 --log.level=warn >"$work/prometheus.out" 2>&1 &
prom=$!

status=0
for _ in $(seq 100); do
  curl -sf http://127.0.0.1:8080/healthz >/dev/null && curl -sf http://127.0.0.1:9090/-/ready >/dev/null && break
  sleep 0.2
done
python3 "$src/tests/integration/operator_kit/check_prometheus.py" http://127.0.0.1:9090 \
  "$src/monitoring/zorvane-dashboard.json" || status=1

if grep -E 'Failed to (read|parse|open) config|Failed to unpack config|Error get BIND URI|unknown log level|Use default config' \
    "$work/zorvane.out"; then
  echo "FAIL: zorvane complained about the packaged settings file" >&2
  status=1
fi
[ -s /var/log/zorvane/zorvane.log ] || { echo "FAIL: no log in /var/log/zorvane/zorvane.log" >&2; status=1; }
if [ "$status" != 0 ]; then
  echo "---- zorvane output"; tail -n 30 "$work/zorvane.out"
  echo "---- prometheus output"; tail -n 30 "$work/prometheus.out"
fi
kill "$prom" "$zorvane" 2>/dev/null || true
wait "$prom" "$zorvane" 2>/dev/null || true
exit "$status"
