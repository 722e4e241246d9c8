#!/usr/bin/env bash
# Runs inside a keepalived sandbox (its own network namespace, so 127.0.0.1:8080 is free):
# starts the built exporter with DOCKER_HOST=$1, waits until it is healthy, scrapes
# /metrics twice (each scrape makes keepalived dump afresh through the Engine), writes the
# second scrape to $2, checks that keepalived was reached, and stops the exporter.
# The exporter's settings are the sandbox's /etc/tamsa-exporter/zorvane.yaml.
set -euo pipefail
docker_host=$1 out=$2
: "${ZORVANE_BIN:?}"

DOCKER_HOST=$docker_host "$ZORVANE_BIN" >/tmp/zorvane.stdout 2>/tmp/zorvane.stderr &
pid=$!
show_logs() {
  echo "--- exporter standard error" >&2; cat /tmp/zorvane.stderr >&2 || true
  echo "--- exporter log" >&2; cat /tmp/zorvane.log >&2 || true
}
for i in $(seq 200); do
  curl -fsS -o /dev/null http://127.0.0.1:8080/healthz 2>/dev/null && break
  if ! kill -0 "$pid" 2>/dev/null || [ "$i" -eq 200 ]; then
    show_logs; echo "the exporter did not come up" >&2; exit 1
  fi
  sleep 0.05
done
curl -fsS http://127.0.0.1:8080/metrics >/dev/null
curl -fsS http://127.0.0.1:8080/metrics >"$out"
kill -TERM "$pid"
wait "$pid" || { show_logs; echo "the exporter did not stop cleanly" >&2; exit 1; }
if ! grep -qx 'keepalived_up 1' "$out"; then
  cat "$out" >&2; show_logs; echo "keepalived_up is not 1" >&2; exit 1
fi
