#!/usr/bin/env bash
# The packaged settings file documents every key with zorvane's default for it, and sets each
# key to that default except where the package means to differ (the log level and path). That
# zorvane reads the file without a complaint is checked by dashboard_prometheus_test.sh,
# which runs zorvane with it in front of a real keepalived.
set -euo pipefail
src=${ZORVANE_SOURCE_DIR:?}

python3 - "$src/packaging/zorvane.yaml" <<'PY'
import re, sys
path = sys.argv[1]
lines = open(path).read().splitlines()

# key path: (documented default, value the package sets)
expected = {
    "log/level": ("debug", "info"),
    "log/log_path": ("/var/log/exporter.log", "/var/log/zorvane/zorvane.log"),
    "log/max_size": ("10MB", "10MB"),
    "log/max_age": ("168h", "168h"),
    "address": ("127.0.0.1", "127.0.0.1"),
    "port": ("8080", "8080"),
    "metricsPath": ("/metrics", "/metrics"),
    "scrape_uri": ('"" (empty)', '""'),
    "insecure": ("false", "false"),
    "keepalived_json": ("false", "false"),
    # Missing or empty, the pid file is the default one with host access only: with container
    # access an empty path means the container kill.
    "keepalived_pid": ("/var/run/keepalived.pid with host access; none with container access.",
                       "/var/run/keepalived.pid"),
    "keepalived_check_script": ('"" (empty)', '""'),
    "keepalived_check_script_timeout": ("2s", "2s"),
    "keepalived_container_name": ('"" (empty)', '""'),
    "keepalived_container_tmp_dir": ("/tmp", "/tmp"),
}

found = {}
section = None
comment = []
for line in lines:
    if line.strip().startswith("#") or not line.strip():
        comment.append(line.strip().lstrip("#").strip())
        continue
    m = re.match(r"^( *)([A-Za-z_]+):\s*(.*)$", line)
    if not m:
        sys.exit(f"FAIL: cannot read line {line!r}")
    indent, key, value = m.groups()
    if not indent:
        section = None
    if value == "":
        section = key
        comment = []
        continue
    name = f"{section}/{key}" if indent and section else key
    defaults = [c[len("Default: "):] for c in comment if c.startswith("Default: ")]
    found[name] = (defaults, value)
    comment = []

ok = True
def problem(msg):
    global ok
    ok = False
    print("FAIL:", msg, file=sys.stderr)

if set(found) != set(expected):
    problem(f"keys {sorted(set(found) ^ set(expected))} are missing or unknown")
for name, (default, value) in expected.items():
    if name not in found:
        continue
    defaults, got = found[name]
    if defaults != [default]:
        problem(f"{name}: documented default {defaults}, expected [{default!r}]")
    if got != value:
        problem(f"{name}: set to {got!r}, expected {value!r}")
if ok:
    print(f"settings file: OK ({len(found)} keys, each with its default)")
sys.exit(0 if ok else 1)
PY
