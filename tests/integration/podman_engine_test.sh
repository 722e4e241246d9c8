#!/usr/bin/env bash
# The Engine API client, and the exporter in container mode, against podman's
# Docker-compatible service: a second Engine API implementation beside the test server of
# tests/engine. A real keepalived runs as the main process of a podman container made from a
# local root file system (the host's /usr and /etc mounted read-only; no image is pulled), in
# the container's own network namespace, with the container's /tmp bind-mounted from a
# directory of this test.
#
# Skips (status 77, with the reason) where podman is not installed or cannot run a container
# here, outside CI; nothing else depends on it. Everything lives in a private directory and a container
# named after this process; the service and the containers are removed at the end.
set -euo pipefail

# scripts/deps installs podman and runc: in CI (CI set) a skip is a failure.
skip() {
  if [ -n "${CI:-}" ]; then echo "FAILED: cannot run here in CI: $*" >&2; exit 1; fi
  echo "SKIPPED: $*"; exit 77
}
fail() { echo "FAILED: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "podman's containers need root here"
command -v podman >/dev/null || skip "podman is not installed (apt-get install podman runc)"
command -v runc >/dev/null || skip "runc is not installed (apt-get install runc)"
: "${ZORVANE_BIN:?}" "${ZORVANE_SOURCE_DIR:?}" "${ZORVANE_ENGINE_TESTS:?}"

# Not under /tmp: the keepalived sandbox used below mounts a tmpfs there.
W=$(mktemp -d /var/tmp/zorvane-podman.XXXXXX)
NAME=zorvane-ka-$$
STOPPED=zorvane-stopped-$$
SOCK=$W/podman.sock
export CONTAINERS_CONF=$W/containers.conf
service_pid=""

cleanup() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  podman rm -f -t 2 "$NAME" "$STOPPED" >/dev/null 2>&1 || true
  rm -rf "$W"
}
trap cleanup EXIT

mkdir -p "$W/rootfs" "$W/ka-tmp"
( cd "$W/rootfs"
  mkdir -p usr etc proc sys dev run tmp var/tmp
  for d in bin sbin lib lib64; do [ -L "$d" ] || ln -s "usr/$d" "$d"; done )
cat >"$CONTAINERS_CONF" <<'EOF'
[containers]
# Root's default limits are higher than this machine may grant.
default_ulimits = ["nofile=1024:1024", "nproc=4096:4096"]
[engine]
# crun refuses hybrid cgroup v1+v2 hosts whose v2 tree has controllers; runc works.
runtime = "runc"
events_logger = "file"
exit_command_delay = 10
EOF
cat >"$W/keepalived.conf" <<'EOF'
global_defs {
    router_id zorvane_podman
}
vrrp_instance VI_PODMAN {
    state MASTER
    interface vrrp0
    virtual_router_id 51
    priority 150
    advert_int 1
    virtual_ipaddress {
        192.0.2.100/32 dev vrrp0
    }
}
EOF

# keepalived as PID 1 of a container with nothing but its loopback and a veth pair of its own.
if ! podman run -d --name "$NAME" --network=none --read-only \
    --cap-add=NET_ADMIN,NET_RAW \
    -v /usr:/usr:ro -v /etc:/etc:ro \
    -v "$W/keepalived.conf:/keepalived.conf:ro" -v "$W/ka-tmp:/tmp" \
    --rootfs "$W/rootfs" \
    /bin/sh -c 'ip link add vrrp0 type veth peer name vrrp1 &&
                ip addr add 192.0.2.1/24 dev vrrp0 &&
                ip link set vrrp1 up && ip link set vrrp0 up &&
                exec keepalived --dont-fork --log-console -f /keepalived.conf' \
    >"$W/run.log" 2>&1; then
  skip "podman cannot run a container here: $(tail -n 3 "$W/run.log" | tr '\n' ' ')"
fi
for i in $(seq 150); do
  podman logs "$NAME" 2>&1 | grep -q 'Entering MASTER STATE' && break
  [ "$i" -lt 150 ] || { podman logs "$NAME" || true; fail "keepalived did not become MASTER"; }
  sleep 0.1
done
podman create --name "$STOPPED" --network=none --read-only -v /usr:/usr:ro -v /etc:/etc:ro \
  --rootfs "$W/rootfs" /bin/true >/dev/null

podman system service --time=0 "unix://$SOCK" >"$W/service.log" 2>&1 &
service_pid=$!
for i in $(seq 100); do
  curl -fsS --unix-socket "$SOCK" http://d/_ping >/dev/null 2>&1 && break
  [ "$i" -lt 100 ] || { cat "$W/service.log"; fail "podman's API service did not start"; }
  sleep 0.1
done

echo "== the Engine API client against podman"
ZORVANE_ENGINE_HOST=unix://$SOCK ZORVANE_ENGINE_CONTAINER=$NAME ZORVANE_ENGINE_TMP=$W/ka-tmp \
  ZORVANE_ENGINE_STOPPED=$STOPPED \
  "$ZORVANE_ENGINE_TESTS" --gtest_filter='EngineClientTest.*' --gtest_brief=1

echo "== the exporter in container mode against podman"
# keepalived's pid file is inside the container only: every signal takes the container kill.
cat >"$W/zorvane.yaml" <<EOF
log:
  level: info
  log_path: /tmp/zorvane.log
keepalived_container_name: $NAME
keepalived_container_tmp_dir: $W/ka-tmp
keepalived_pid: /nonexistent/keepalived.pid
EOF
export W SOCK
"$ZORVANE_SOURCE_DIR/tests/integration/sandbox/keepalived-sandbox" -q -n -z "$W/zorvane.yaml" -- \
  bash "$ZORVANE_SOURCE_DIR/tests/integration/container_scrape.sh" "unix://$SOCK" "$W/scrape"
grep -q 'keepalived_vrrp_state{.*iname="VI_PODMAN".*} 2' "$W/scrape" ||
  { cat "$W/scrape"; fail "no MASTER state of VI_PODMAN in the scrape"; }
echo "podman: all passed"
