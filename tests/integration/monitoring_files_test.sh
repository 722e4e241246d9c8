#!/usr/bin/env bash
# The alert rules and the dashboard, without a running Prometheus: promtool checks the rule
# file and runs its unit tests (each alert fires and stays quiet on series of our own), and
# every metric family and label that the rules and the dashboard name exists in zorvane's
# catalogue, so a renamed family cannot leave an alert that never fires.
set -euo pipefail
src=${ZORVANE_SOURCE_DIR:?}

command -v promtool >/dev/null ||
  { echo "SKIP: promtool is not installed (the prometheus package brings it)"; exit 77; }

fail=0
problem() { echo "FAIL: $*" >&2; fail=1; }

promtool check rules "$src/monitoring/zorvane-alerts.yml" || problem "promtool check rules"
(cd "$src/monitoring" && promtool test rules zorvane-alerts.test.yml) || problem "promtool test rules"

python3 - "$src" <<'PY' || fail=1
import json, re, sys
src = sys.argv[1]
ok = True
def problem(msg):
    global ok
    ok = False
    print("FAIL:", msg, file=sys.stderr)

# The families and their labels, from the catalogue's source.
catalogue = open(f"{src}/src/collection/catalogue.cpp").read()
families = set(re.findall(r'"(keepalived_[a-z_]+)"', catalogue))
if len(families) != 29:
    problem(f"expected 29 families in catalogue.cpp, found {len(families)}")
labels = {"iname", "intf", "vrid", "ip_address", "name", "job", "instance"}

dashboard = json.load(open(f"{src}/monitoring/zorvane-dashboard.json"))
exprs = []
ids = set()
for panel in dashboard["panels"]:
    if panel["id"] in ids:
        problem(f"panel id {panel['id']} is used twice")
    ids.add(panel["id"])
    if panel["type"] == "row":
        continue
    if panel.get("datasource", {}).get("uid") != "${datasource}":
        problem(f"panel {panel['title']!r} does not use the datasource variable")
    if not panel.get("targets"):
        problem(f"panel {panel['title']!r} has no query")
    for target in panel.get("targets", []):
        exprs.append((f"panel {panel['title']!r}", target["expr"]))
        # The job variable allows All: a sum across nodes that leaves job out would add up
        # the nodes of separate jobs.
        for clause in re.findall(r"\bby\s*\(([^)]*)\)", target["expr"]):
            names = {l.strip() for l in clause.split(",")}
            if "instance" not in names and "job" not in names:
                problem(f"panel {panel['title']!r} groups by ({clause}) without job")
        exprs.append((f"legend of panel {panel['title']!r}", target.get("legendFormat", "")))
variables = {v["name"]: v for v in dashboard["templating"]["list"]}
for name in ("datasource", "job", "instance"):
    if name not in variables:
        problem(f"the dashboard has no {name} variable")
if variables.get("datasource", {}).get("query") != "prometheus":
    problem("the datasource variable does not list Prometheus data sources")
for v in variables.values():
    if v["type"] == "query":
        exprs.append((f"variable {v['name']}", v["query"]["query"]))

rules = open(f"{src}/monitoring/zorvane-alerts.yml").read()
exprs.append(("alert rules", rules))

used = set()
for where, expr in exprs:
    for family in re.findall(r"\bkeepalived_[a-z_]+\b", expr):
        if family == "keepalived_check_script":  # the settings key, named in a description
            continue
        used.add(family)
        if family not in families:
            problem(f"{where}: {family} is not a family of zorvane")
    for label in re.findall(r"\b(?:by|without|on|ignoring)\s*\(([^)]*)\)", expr):
        for name in filter(None, (l.strip() for l in label.split(","))):
            if name not in labels:
                problem(f"{where}: label {name} is not a label of zorvane's families")
    for name in re.findall(r"\{\{\s*([a-z_]+)\s*\}\}", expr):
        if name not in labels:
            problem(f"{where}: legend label {name} is not a label of zorvane's families")

# Between them, the rules and the dashboard use every family.
missing = families - used
if missing:
    problem(f"no panel or rule uses {sorted(missing)}")
print(f"monitoring files: {len(used)} families used")
sys.exit(0 if ok else 1)
PY

[ "$fail" = 0 ] && echo "monitoring files: OK"
exit "$fail"
