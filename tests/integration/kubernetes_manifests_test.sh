#!/usr/bin/env bash
# The Kubernetes manifests of deploy/kubernetes without a cluster: every file parses as YAML
# into objects with a kind and a name; the PrometheusRule is what generate-prometheusrule
# makes of monitoring/zorvane-alerts.yml and its groups pass promtool's check; the PodMonitor
# has the fields the Prometheus Operator requires and scrapes the port, path and pods that the
# pods offer; and the two pods give zorvane what host access needs (a shared process namespace,
# keepalived's pid file and dumps where the settings look for them, the capability KILL, the
# settings file at the one path zorvane reads the keepalived keys from).
# tests/integration/kubernetes_pod_test.sh runs the sidecar pod for real.
set -euo pipefail
src=${ZORVANE_SOURCE_DIR:?}

# scripts/deps installs both: in CI (CI set) a skip is a failure.
skip() {
  if [ -n "${CI:-}" ]; then echo "FAILED: cannot run here in CI: $*" >&2; exit 1; fi
  echo "SKIPPED: $*"; exit 77
}
command -v promtool >/dev/null || skip "promtool is not installed (the prometheus package brings it)"
python3 -c 'import yaml' 2>/dev/null || skip "python3's yaml module is not installed (apt-get install python3-yaml)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
problem() { echo "FAIL: $*" >&2; fail=1; }

dir=$src/deploy/kubernetes
"$dir/generate-prometheusrule" "$work/prometheusrule.yaml"
diff -u "$dir/prometheusrule.yaml" "$work/prometheusrule.yaml" >&2 ||
  problem "deploy/kubernetes/prometheusrule.yaml is not what generate-prometheusrule makes of monitoring/zorvane-alerts.yml: run it"

python3 - "$src" "$work" <<'PY' || fail=1
import glob, os, re, sys, yaml
src, work = sys.argv[1], sys.argv[2]
d = f"{src}/deploy/kubernetes"
ok = True
def problem(msg):
    global ok
    ok = False
    print("FAIL:", msg, file=sys.stderr)

# Every manifest: YAML objects, each with apiVersion, kind and a name.
objects = {}
files = sorted(glob.glob(f"{d}/*.yaml"))
if sorted(os.path.basename(f) for f in files) != ["podmonitor.yaml", "prometheusrule.yaml", "sidecar.yaml", "static-pod.yaml"]:
    problem(f"unexpected manifests: {files}")
for f in files:
    try:
        docs = [doc for doc in yaml.safe_load_all(open(f)) if doc is not None]
    except yaml.YAMLError as e:
        problem(f"{f} is no valid YAML: {e}")
        continue
    for doc in docs:
        if not isinstance(doc, dict) or not all(isinstance(doc.get(k), str) for k in ("apiVersion", "kind")) \
                or not isinstance(doc.get("metadata", {}).get("name"), str):
            problem(f"{f}: an object without apiVersion, kind or metadata.name: {str(doc)[:80]}")
            continue
        objects.setdefault(os.path.basename(f), []).append(doc)

def only(name, kind):
    found = [o for o in objects.get(name, []) if o["kind"] == kind]
    if len(found) != 1:
        problem(f"{name} holds {len(found)} objects of kind {kind}, not 1")
        return {}
    return found[0]

# The alert rules: the groups of the rules file, for promtool's check.
rule = only("prometheusrule.yaml", "PrometheusRule")
alerts = yaml.safe_load(open(f"{src}/monitoring/zorvane-alerts.yml"))
if rule.get("apiVersion") != "monitoring.coreos.com/v1":
    problem(f"the PrometheusRule's apiVersion is {rule.get('apiVersion')}")
groups = rule.get("spec", {}).get("groups")
if groups != alerts["groups"]:
    problem("the PrometheusRule's groups differ from those of monitoring/zorvane-alerts.yml")
with open(f"{work}/groups.yml", "w") as out:
    yaml.safe_dump({"groups": groups}, out)

# The settings of the sidecar's ConfigMap: the packaged file's keys, with an address that the
# pod's network reaches.
side = objects.get("sidecar.yaml", [])
settings_maps = [o for o in side if o["kind"] == "ConfigMap" and "zorvane.yaml" in o.get("data", {})]
settings = yaml.safe_load(settings_maps[0]["data"]["zorvane.yaml"]) if len(settings_maps) == 1 else {}
if len(settings_maps) != 1:
    problem("sidecar.yaml has no ConfigMap with zorvane.yaml")
packaged = yaml.safe_load(open(f"{src}/packaging/zorvane.yaml"))
if set(settings) != set(packaged) or set(settings.get("log", {})) != set(packaged["log"]):
    problem(f"the ConfigMap's settings keys {sorted(settings)} are not the packaged file's {sorted(packaged)}")
if settings.get("address") in (None, "127.0.0.1", "localhost"):
    problem(f"the ConfigMap's address {settings.get('address')} is reached from the pod only")
port = settings.get("port", 8080)
metrics_path = settings.get("metricsPath", "/metrics")
pid_file = settings.get("keepalived_pid", "")
if not settings.get("log", {}).get("log_path", "").startswith("/var/log/zorvane/"):
    problem("the ConfigMap's log_path is not in the log volume at /var/log/zorvane")

def container(pod, name):
    found = [c for c in pod.get("spec", {}).get("containers", []) if c.get("name") == name]
    return found[0] if len(found) == 1 else None

def mounts(pod, c):
    volumes = {v["name"]: v for v in pod["spec"].get("volumes", [])}
    return {m["mountPath"]: volumes.get(m["name"], {"name": m["name"]}) for m in c.get("volumeMounts", [])}

pods = {"sidecar.yaml": only("sidecar.yaml", "Pod"), "static-pod.yaml": only("static-pod.yaml", "Pod")}
for name, pod in pods.items():
    spec = pod.get("spec", {})
    ka, zv = container(pod, "keepalived"), container(pod, "zorvane")
    if not ka or not zv:
        problem(f"{name}: no container keepalived or zorvane")
        continue
    if spec.get("shareProcessNamespace") is not True:
        problem(f"{name}: the process namespace is not shared: zorvane cannot signal keepalived")
    if spec.get("restartPolicy", "Always") != "Always":
        problem(f"{name}: restartPolicy is not Always")
    # keepalived writes its dumps to /tmp and its pid file where the settings look for it, in a
    # volume that zorvane mounts at the same place.
    ka_mounts, zv_mounts = mounts(pod, ka), mounts(pod, zv)
    shared = ka_mounts.get("/tmp")
    if not shared or "emptyDir" not in shared or zv_mounts.get("/tmp", {}).get("name") != shared["name"]:
        problem(f"{name}: keepalived's /tmp is no emptyDir that zorvane mounts at /tmp")
    args = ka.get("command", []) + ka.get("args", [])
    if f"--pid={pid_file}" not in args or os.path.dirname(pid_file) != "/tmp":
        problem(f"{name}: keepalived's pid file is not the settings' {pid_file} in the shared volume: {args}")
    if "--dont-fork" not in args:
        problem(f"{name}: keepalived forks away from its container's main process")
    if "/etc/tamsa-exporter" not in zv_mounts:
        problem(f"{name}: zorvane's settings are not mounted at /etc/tamsa-exporter")
    if "/var/log/zorvane" not in zv_mounts:
        problem(f"{name}: zorvane's log directory is no volume (its root file system is read-only)")
    sc = zv.get("securityContext", {})
    caps = sc.get("capabilities", {})
    if caps.get("add") != ["KILL"] or caps.get("drop") != ["ALL"] or sc.get("runAsUser") != 0:
        problem(f"{name}: zorvane does not run as root with only the capability KILL: {sc}")
    if not set(["NET_ADMIN", "NET_RAW"]) <= set(ka.get("securityContext", {}).get("capabilities", {}).get("add", [])):
        problem(f"{name}: keepalived lacks NET_ADMIN or NET_RAW")
    for probe in ("livenessProbe", "readinessProbe"):
        get = zv.get(probe, {}).get("httpGet", {})
        if get.get("path") != "/healthz" or get.get("port") != port:
            problem(f"{name}: the {probe} is not /healthz on port {port}: {get}")
    res = zv.get("resources", {})
    for kind in ("requests", "limits"):
        if set(res.get(kind, {})) != {"cpu", "memory"}:
            problem(f"{name}: zorvane's resource {kind} do not name cpu and memory")
    if [p.get("containerPort") for p in zv.get("ports", []) if p.get("name") == "metrics"] != [port]:
        problem(f"{name}: zorvane's container port metrics is not {port}")
    if not ka.get("image", "").startswith("localhost/zorvane-keepalived:") or zv.get("image") != "localhost/zorvane:latest":
        problem(f"{name}: the images are not those of scripts/image")
static = pods["static-pod.yaml"].get("spec", {})
if static.get("hostNetwork") is not True:
    problem("static-pod.yaml does not run on the node's network")
if any("configMap" in v or "secret" in v for v in static.get("volumes", [])):
    problem("static-pod.yaml reads a ConfigMap or Secret, which a static pod cannot")
if pods["sidecar.yaml"].get("spec", {}).get("containers") is not None and \
        [c.get("image") for c in pods["sidecar.yaml"]["spec"]["containers"]] != \
        [c.get("image") for c in static.get("containers", [])]:
    problem("the sidecar and the static pod run different images")

# The PodMonitor: the fields the operator requires, and a scrape that reaches the pods.
pm = only("podmonitor.yaml", "PodMonitor")
if pm.get("apiVersion") != "monitoring.coreos.com/v1":
    problem(f"the PodMonitor's apiVersion is {pm.get('apiVersion')}")
spec = pm.get("spec", {})
labels = spec.get("selector", {}).get("matchLabels", {})
if not labels:
    problem("the PodMonitor has no spec.selector.matchLabels")
for name, pod in pods.items():
    if not labels.items() <= pod.get("metadata", {}).get("labels", {}).items():
        problem(f"the PodMonitor's selector {labels} does not select the pod of {name}")
    ns = pod.get("metadata", {}).get("namespace", "default")
    if ns not in spec.get("namespaceSelector", {}).get("matchNames", []):
        problem(f"the PodMonitor does not look in the namespace {ns} of {name}")
endpoints = spec.get("podMetricsEndpoints")
if not isinstance(endpoints, list) or len(endpoints) != 1:
    problem("the PodMonitor needs exactly one entry in spec.podMetricsEndpoints")
    endpoints = []
def seconds(text):
    m = re.fullmatch(r"(\d+)s", str(text))
    return int(m.group(1)) if m else None
for ep in endpoints:
    if ep.get("port") != "metrics":
        problem(f"the PodMonitor scrapes port {ep.get('port')}, not the containers' port metrics")
    if ep.get("path") != metrics_path:
        problem(f"the PodMonitor scrapes {ep.get('path')}, not the settings' metricsPath {metrics_path}")
    # A scrape that finds keepalived down is answered within 2 s of retries and one attempt
    # from its arrival; the operating guide asks for 3s with host access (an attempt of 0.5 s)
    # and 5s with container access (1 s, and the Engine's requests).
    least = 5 if settings.get("keepalived_container_name") else 3
    timeout, interval = seconds(ep.get("scrapeTimeout")), seconds(ep.get("interval"))
    if timeout is None or interval is None or not least <= timeout <= interval:
        problem(f"the PodMonitor's scrapeTimeout {ep.get('scrapeTimeout')} is not from {least}s to its interval {ep.get('interval')}")
    job = [r for r in ep.get("relabelings", []) if r.get("targetLabel") == "job"]
    if len(job) != 1 or job[0].get("replacement") != "zorvane" or job[0].get("action", "replace") != "replace":
        problem("the PodMonitor does not name the scrape job zorvane, which ZorvaneDown selects")
if 'up{job="zorvane"}' not in open(f"{src}/monitoring/zorvane-alerts.yml").read():
    problem('the alert rules no longer select up{job="zorvane"}: the PodMonitor\'s job name is to follow them')
sys.exit(0 if ok else 1)
PY

if [ -s "$work/groups.yml" ]; then
  promtool check rules "$work/groups.yml" || problem "promtool check rules on the PrometheusRule's groups"
fi
[ "$fail" -eq 0 ] || exit 1
echo "kubernetes manifests: all passed"
