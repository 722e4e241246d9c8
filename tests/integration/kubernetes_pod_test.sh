#!/usr/bin/env bash
# A pod of deploy/kubernetes run for real with podman kube play (rootful): sidecar.yaml, or the
# one the argument names (static-pod.yaml). The images of scripts/image, built from this
# build's Debian package, keepalived and zorvane in one pod with a shared process namespace,
# the settings from the sidecar example's ConfigMaps (the static pod's files of the node hold
# the same). keepalived
# runs VRRP on the pod's eth0, one end of a veth pair whose other end lies in a network
# namespace of this test, where a real Prometheus scrapes zorvane across the pair (the
# manifest's PrometheusRule loaded). No podman network is made and the host's firewall is not
# touched: the pod starts with no network (--network none), and the test moves eth0 into it
# before keepalived starts. Then:
#   1. zorvane reports every instance of the manifest's keepalived.conf, keepalived_up 1, and
#      Prometheus stores it; /healthz answers as the probes expect;
#   2. keepalived killed inside the pod: a scrape answers keepalived_up 0 within the retry time
#      (2 s, 3 s at most, and the scrape's own time), and Prometheus stores it;
#   3. the pod restarts keepalived (restartPolicy Always) and keepalived_up is 1 again.
# podman runs the probes through systemd timers: where systemd is not the init it says it cannot
# and runs none; the test asks /healthz itself.
# A kubelet waits before it restarts a container that ended (its back-off); podman restarts at
# once, sooner than any scrape could see keepalived gone. The test holds keepalived's conmon,
# the podman process that waits for the container's end and restarts it, stopped (SIGSTOP)
# from the kill until Prometheus has stored the 0.
#
# The package: ZORVANE_PACKAGE, else made with cpack from ZORVANE_BUILD_DIR. The images are the
# project's (localhost/zorvane:VERSION and :latest, localhost/zorvane-keepalived:RELEASE) and
# stay for the next run, which reuses their layers while the package is the same; everything
# else the test makes (pod, containers, volumes, network namespace, mounts) is removed at the
# end, which the test checks. Skips (77) where root, podman, runc, catatonit or Prometheus is
# missing; in CI (CI set) a skip is a failure.
set -euo pipefail
src=${ZORVANE_SOURCE_DIR:?}
# The example to run: sidecar.yaml (the default) or static-pod.yaml.
manifest=${1:-sidecar.yaml}
[ -f "$src/deploy/kubernetes/$manifest" ] || { echo "FAILED: no deploy/kubernetes/$manifest" >&2; exit 1; }

skip() {
  if [ -n "${CI:-}" ]; then echo "FAILED: cannot run here in CI: $*" >&2; exit 1; fi
  echo "SKIPPED: $*"; exit 77
}
fail() { echo "FAILED: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "podman's rootful pods and network namespaces need root"
for tool in podman runc prometheus curl ip nsenter cpack dpkg-deb; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (run scripts/deps)"
done
[ -x /usr/libexec/podman/catatonit ] || skip "catatonit is not installed (run scripts/deps): podman's pods need it"
python3 -c 'import yaml' 2>/dev/null || skip "python3's yaml module is not installed (run scripts/deps)"

started=$(date +%s)
# Not under /tmp: the pod's volumes and the package live here a while.
W=$(mktemp -d /var/tmp/zorvane-kube.XXXXXX)
id=zorvane-kube-$$
netns=$id
# podman's settings for this test, apart from $W: the checks after the clean-up need them.
export CONTAINERS_CONF=$W.containers.conf
prometheus_pid="" conmon_pid="" cleaned=0

cleanup() {
  [ "$cleaned" = 1 ] && return 0
  cleaned=1
  # A stopped conmon would hold up the pod's removal.
  [ -n "$conmon_pid" ] && kill -CONT "$conmon_pid" 2>/dev/null || true
  if [ -n "$prometheus_pid" ]; then
    kill "$prometheus_pid" 2>/dev/null || true
    wait "$prometheus_pid" 2>/dev/null || true
  fi
  if [ -f "$W/pod.yaml" ]; then
    podman kube down "$W/pod.yaml" >/dev/null 2>&1 || true
  fi
  podman pod rm -f -t 2 "$id" >/dev/null 2>&1 || true
  # kube down leaves the ConfigMaps' volumes.
  podman volume ls -q | grep -- "-$id\$" | xargs -r podman volume rm -f >/dev/null 2>&1 || true
  ip netns del "$netns" 2>/dev/null || true
  rm -rf "$W"
}
trap 'cleanup || true; rm -f "$CONTAINERS_CONF"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

cat >"$CONTAINERS_CONF" <<'CONF'
[containers]
# Root's default limits are higher than this machine may grant.
default_ulimits = ["nofile=1024:1024", "nproc=4096:4096"]
[engine]
# crun refuses hybrid cgroup v1+v2 hosts whose v2 tree has controllers; runc works.
runtime = "runc"
events_logger = "file"
CONF

# ---- the package and the images --------------------------------------------------------------------
if [ -n "${ZORVANE_PACKAGE:-}" ]; then
  deb=$ZORVANE_PACKAGE
else
  : "${ZORVANE_BUILD_DIR:?}"
  cpack -G DEB --config "$ZORVANE_BUILD_DIR/CPackConfig.cmake" -B "$W/package" >"$W/cpack.log" 2>&1 ||
    { cat "$W/cpack.log" >&2; fail "cpack"; }
  deb=$(echo "$W"/package/zorvane_*.deb)
fi
[ -f "$deb" ] || fail "no package at $deb"
t0=$(date +%s)
"$src/scripts/image" --deb "$deb" >"$W/images" 2>"$W/image.log" ||
  { cat "$W/image.log" >&2; fail "scripts/image"; }
echo "images built in $(( $(date +%s) - t0 )) s: $(tr '\n' ' ' <"$W/images")"
grep -q '^localhost/zorvane:latest$' "$W/images" || fail "scripts/image built no localhost/zorvane:latest"
keepalived_image=$(grep '^localhost/zorvane-keepalived:' "$W/images")

# ---- the manifest, made this test's own -------------------------------------------------------------
# Names with this test's suffix (pod, ConfigMaps, volumes: podman makes named volumes of them),
# the keepalived image that scripts/image tagged, and no container ports: podman 4.3 maps them
# to host ports, which only a podman network offers. The static pod's node (its network and the
# configuration files it names) is played by the test: the pod gets a network of its own, wired
# as the sidecar's, and its files of the node are files of the test that hold the sidecar
# example's configurations. The rest stays as the example has it.
python3 - "$src/deploy/kubernetes" "$manifest" "$W" "$id" "$keepalived_image" <<'PY'
import os, sys, yaml
directory, manifest, work, suffix, keepalived_image = sys.argv[1:]
def load(name):
    return [d for d in yaml.safe_load_all(open(f"{directory}/{name}")) if d]
docs = load(manifest)
sidecar_maps = [d for d in load("sidecar.yaml") if d["kind"] == "ConfigMap"]
data = {k: v for m in sidecar_maps for k, v in m["data"].items()}
maps = [d for d in docs if d["kind"] == "ConfigMap"]
pods = [d for d in docs if d["kind"] == "Pod"]
assert len(pods) == 1, f"{manifest} holds one pod"
pod = pods[0]
for m in maps:
    m["metadata"]["name"] += "-" + suffix
pod["metadata"]["name"] = suffix
pod["spec"].pop("hostNetwork", None)
node = {"/etc/keepalived": "keepalived.conf", "/etc/tamsa-exporter": "zorvane.yaml"}
for v in pod["spec"]["volumes"]:
    v["name"] += "-" + suffix
    if "configMap" in v:
        v["configMap"]["name"] += "-" + suffix
    if "hostPath" in v:
        path = v["hostPath"]["path"]
        assert path in node, f"{manifest} names the node's {path}, which the test does not play"
        os.makedirs(f"{work}/node{path}")
        open(f"{work}/node{path}/{node[path]}", "w").write(data[node[path]])
        v["hostPath"]["path"] = f"{work}/node{path}"
for c in pod["spec"]["containers"]:
    c.pop("ports", None)
    for m in c.get("volumeMounts", []):
        m["name"] += "-" + suffix
    if c["name"] == "keepalived":
        c["image"] = keepalived_image
yaml.safe_dump_all(maps + [pod], open(f"{work}/pod.yaml", "w"))
# What the checks need: the instances of keepalived.conf and zorvane's port.
settings = yaml.safe_load(data["zorvane.yaml"])
names = [l.split()[1] for l in data["keepalived.conf"].splitlines() if l.strip().startswith("vrrp_instance ")]
open(f"{work}/instances", "w").write("\n".join(names) + "\n")
open(f"{work}/port", "w").write(str(settings.get("port", 8080)))
# The PrometheusRule's groups, for the Prometheus below.
rule = load("prometheusrule.yaml")[0]
yaml.safe_dump({"groups": rule["spec"]["groups"]}, open(f"{work}/rules.yml", "w"))
PY
port=$(cat "$W/port")
mapfile -t instances <"$W/instances"
[ ${#instances[@]} -ge 1 ] || fail "no vrrp_instance in the example's keepalived.conf"

# ---- the network and the pod ---------------------------------------------------------------------------
# The pod's eth0 and its peer, made inside the test's namespace (never on the host's network).
ip netns add "$netns"
ip -n "$netns" link set lo up
ip -n "$netns" link add eth0 type veth peer name peer0
ip -n "$netns" addr add 192.0.2.2/24 dev peer0
ip -n "$netns" link set peer0 up
in_ns() { ip netns exec "$netns" "$@"; }

podman kube play --start=false --network none "$W/pod.yaml" >"$W/play.log" 2>&1 ||
  { cat "$W/play.log" >&2; fail "podman kube play"; }
infra=$(podman pod inspect -f '{{.InfraContainerID}}' "$id")
podman start "$infra" >/dev/null
infra_pid=$(podman inspect -f '{{.State.Pid}}' "$infra")
ip -n "$netns" link set eth0 netns "/proc/$infra_pid/ns/net"
nsenter -t "$infra_pid" -n ip addr add 192.0.2.1/24 dev eth0
nsenter -t "$infra_pid" -n ip link set eth0 up
podman pod start "$id" >/dev/null
target=192.0.2.1:$port

cat >"$W/prometheus.yml" <<CONF
global:
  evaluation_interval: 1s
rule_files:
  - $W/rules.yml
scrape_configs:
  - job_name: zorvane
    # A scrape that finds keepalived gone takes about 2 s, 3 s at most.
    scrape_interval: 4s
    scrape_timeout: 4s
    static_configs:
      - targets: ['$target']
CONF
# Not through in_ns: a function run in the background is a subshell of its own, and killing
# that would leave Prometheus running. `ip netns exec` becomes Prometheus, so $! is its pid.
ip netns exec "$netns" prometheus --config.file="$W/prometheus.yml" --storage.tsdb.path="$W/data" \
  --web.listen-address=127.0.0.1:9090 --log.level=warn >"$W/prometheus.log" 2>&1 &
prometheus_pid=$!

show() {
  echo "---- pod"; podman pod ps --filter "name=$id" || true; podman ps -a --filter "pod=$id" || true
  echo "---- keepalived"; podman logs --tail 20 "$id-keepalived" 2>&1 || true
  echo "---- zorvane"; podman logs --tail 30 "$id-zorvane" 2>&1 || true
  echo "---- prometheus"; tail -n 20 "$W/prometheus.log" || true
}
scrape() { in_ns curl -sS --max-time 10 "http://$target/metrics"; }
# Prints the value of a Prometheus query's first sample, or nothing.
query() {
  in_ns curl -sS --max-time 5 -G --data-urlencode "query=$1" http://127.0.0.1:9090/api/v1/query |
    python3 -c 'import json, sys
r = json.load(sys.stdin)["data"]["result"]
print(r[0]["value"][1] if r else "")' 2>/dev/null || true
}
# wait_for SECONDS WHAT COMMAND...: runs COMMAND every half second until it succeeds.
wait_for() {
  local seconds=$1 what=$2 end
  shift 2
  end=$(( $(date +%s) + seconds ))
  until "$@"; do
    [ "$(date +%s)" -lt "$end" ] || { show; fail "$what not within $seconds s"; }
    sleep 0.5
  done
}

# ---- 1. every instance up, in a scrape and in Prometheus ---------------------------------------------
all_instances() {
  local body name
  body=$(scrape 2>/dev/null) || return 1
  grep -qx 'keepalived_up 1' <<<"$body" || return 1
  for name in "${instances[@]}"; do
    grep -q "^keepalived_vrrp_state{.*iname=\"$name\"" <<<"$body" || return 1
  done
}
wait_for 60 "zorvane reporting keepalived_up 1 and the instances ${instances[*]}" all_instances
[ "$(in_ns curl -sS --max-time 5 "http://$target/healthz")" = '{"status":"ok","message":"zorvane is running normally."}' ] ||
  fail "/healthz, which the probes ask, does not answer ok"
stored_up() { [ "$(query "keepalived_up{job=\"zorvane\"}")" = "$1" ]; }
stored_instances() {
  [ "$(query 'count(count by (iname) (keepalived_vrrp_state{job="zorvane"}))')" = "${#instances[@]}" ]
}
wait_for 60 "Prometheus storing keepalived_up 1" stored_up 1
wait_for 30 "Prometheus storing the states of ${#instances[@]} instances" stored_instances
echo "$manifest up: zorvane reports ${instances[*]} with keepalived_up 1, Prometheus stores them"

# ---- 2. keepalived killed: keepalived_up 0 ---------------------------------------------------------------
restarts=$(podman inspect -f '{{.RestartCount}}' "$id-keepalived")
conmon_pid=$(podman inspect -f '{{.State.ConmonPid}}' "$id-keepalived")
keepalived_pid=$(podman inspect -f '{{.State.Pid}}' "$id-keepalived")
[ "$(cat "/proc/$keepalived_pid/comm")" = keepalived ] || fail "the keepalived container's process is not keepalived"
kill -STOP "$conmon_pid"
kill -KILL "$keepalived_pid"
t0=$(date +%s%N)
body=$(scrape) || fail "no scrape after keepalived was killed"
took_ms=$(( ($(date +%s%N) - t0) / 1000000 ))
grep -qx 'keepalived_up 0' <<<"$body" || { show; fail "a scrape after the kill shows no keepalived_up 0: $body"; }
# The collection that found keepalived gone ends within the retry time: about 2 s, at most
# about 3 s (docs/operating.md), and half a second for a busy machine. The scrape itself may
# take longer: when Prometheus' own collection was under way, it waits for that one first.
took_s=$(sed -n 's/^keepalived_exporter_collection_duration_seconds //p' <<<"$body")
awk -v d="$took_s" 'BEGIN { exit !(d != "" && d <= 3.5) }' ||
  fail "the collection that found keepalived gone took ${took_s:-?} s, beyond the retry time"
[ "$took_ms" -le 8000 ] || fail "the scrape that found keepalived gone took $took_ms ms, beyond two collections"
echo "killed: a scrape answered keepalived_up 0 after $took_ms ms, its collection took $took_s s"
wait_for 30 "Prometheus storing keepalived_up 0" stored_up 0

# ---- 3. restarted by the pod: keepalived_up 1 again --------------------------------------------------------
kill -CONT "$conmon_pid"
conmon_pid=""
restarted() { [ "$(podman inspect -f '{{.RestartCount}}' "$id-keepalived")" -gt "$restarts" ]; }
wait_for 30 "the pod restarting keepalived" restarted
wait_for 60 "zorvane reporting keepalived_up 1 after the restart" all_instances
wait_for 30 "Prometheus storing keepalived_up 1 after the restart" stored_up 1
echo "restarted: keepalived_up 1 again"

# The rules of the PrometheusRule evaluated on these series without an error.
rules_ok() {
  in_ns curl -sS --max-time 5 http://127.0.0.1:9090/api/v1/rules | python3 -c 'import json, sys
groups = json.load(sys.stdin)["data"]["groups"]
rules = [r for g in groups for r in g["rules"]]
bad = [r["name"] + ": " + r.get("lastError", "") for r in rules if r["health"] != "ok"]
if bad:
    print("\n".join(bad), file=sys.stderr)
sys.exit(0 if rules and not bad else 1)'
}
wait_for 15 "every rule of the PrometheusRule evaluating cleanly" rules_ok

# ---- clean-up, checked -------------------------------------------------------------------------------------
cleanup
left=""
podman pod exists "$id" && left+=" the pod"
[ -z "$(podman ps -aq --filter "name=^$id")" ] || left+=" containers"
podman volume ls -q | grep -q -- "-$id\$" && left+=" volumes"
ip netns list | grep -qw "$netns" && left+=" the network namespace"
grep -q -- "$id" /proc/self/mountinfo && left+=" mounts"
[ -e "$W" ] && left+=" $W"
# No process of the test stays behind (its Prometheus named the work directory).
pgrep -f -- "$W/" >/dev/null && left+=" processes"
[ -z "$left" ] || fail "the clean-up left$left behind"
echo "kubernetes pod ($manifest): all passed in $(( $(date +%s) - started )) s"
