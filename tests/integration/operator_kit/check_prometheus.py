#!/usr/bin/env python3
"""Checks the dashboard and the alert rules against a Prometheus that scrapes zorvane in front
of a real keepalived (the sandbox's demo configuration: VI_WEB, router id 51, becomes MASTER;
VI_DB, router id 52, is in FAULT through its BAD tracker script chk_db).

  check_prometheus.py PROMETHEUS_URL DASHBOARD_JSON

1. Waits until Prometheus holds a few scrapes and VI_WEB is MASTER.
2. Runs every query of the dashboard (its template variables filled in as Grafana would):
   each must parse and return at least one series.
3. Checks that every alert rule evaluates without error, and that the alerts that this
   keepalived deserves are pending or firing while the others are not.
"""
import json
import re
import sys
import time
import urllib.parse
import urllib.request

base, dashboard_path = sys.argv[1], sys.argv[2]
failures = []


def api(path, **params):
    url = f"{base}/api/v1/{path}"
    if params:
        url += "?" + urllib.parse.urlencode(params, doseq=True)
    try:
        with urllib.request.urlopen(url, timeout=10) as response:
            return json.load(response)
    except urllib.error.HTTPError as e:  # a bad query is answered 400 with a JSON body
        return json.load(e)


def query(expr):
    return api("query", query=expr)


def wait_for(what, check, timeout=60):
    deadline = time.monotonic() + timeout
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() > deadline:
            sys.exit(f"FAIL: timed out waiting for {what}")
        time.sleep(0.5)


def has_series(expr):
    answer = query(expr)
    return answer.get("status") == "success" and answer["data"]["result"]


# 1. Enough data: five scrapes, a MASTER, a FAULT.
wait_for("five scrapes of zorvane", lambda: has_series("count_over_time(keepalived_up[1m]) >= 5"))
wait_for("keepalived_up 1", lambda: has_series("keepalived_up == 1"))
wait_for("VI_WEB in MASTER state", lambda: has_series('keepalived_vrrp_state{iname="VI_WEB"} == 2'))
wait_for("VI_DB in FAULT state", lambda: has_series('keepalived_vrrp_state{iname="VI_DB"} == 3'))
# rate() over the last scrapes needs two samples since VI_WEB became MASTER.
time.sleep(2)

# 2. The dashboard.
dashboard = json.load(open(dashboard_path))
variables = {v["name"]: v for v in dashboard["templating"]["list"]}
values = {}


def fill(expr):
    expr = expr.replace("$__rate_interval", "1m").replace("$__interval", "15s")
    for name, value in values.items():
        expr = expr.replace(f"${{{name}}}", value).replace(f"${name}", value)
    return expr


# Variables in order, each from label_values(SELECTOR, LABEL) as Grafana resolves them.
for name in ("job", "instance"):
    definition = fill(variables[name]["query"]["query"])
    m = re.fullmatch(r"label_values\((.*),\s*(\w+)\)", definition)
    if not m:
        failures.append(f"variable {name}: cannot read {definition!r}")
        continue
    answer = api(f"label/{m.group(2)}/values", **{"match[]": m.group(1)})
    if answer.get("status") != "success" or not answer["data"]:
        failures.append(f"variable {name}: {definition!r} gives no values: {answer}")
        continue
    # Grafana writes a multi-value variable as a regular expression inside a PromQL string,
    # so its backslashes are doubled.
    values[name] = "|".join(re.escape(v).replace("\\", "\\\\") for v in answer["data"])
    print(f"variable {name} = {answer['data']}")

checked = 0
for panel in dashboard["panels"]:
    for target in panel.get("targets", []):
        expr = fill(target["expr"])
        answer = query(expr)
        checked += 1
        where = f"panel {panel['title']!r} query {target['refId']}"
        if answer.get("status") != "success":
            failures.append(f"{where}: {answer.get('error')}: {expr}")
        elif not answer["data"]["result"]:
            failures.append(f"{where}: no series: {expr}")
        else:
            print(f"ok  {len(answer['data']['result']):3} series  {where}")
print(f"{checked} dashboard queries run")

# 3. The alert rules on real series.
rules = api("rules")["data"]["groups"]
for group in rules:
    for rule in group["rules"]:
        if rule.get("health") not in ("ok", "unknown"):
            failures.append(f"rule {rule['name']}: {rule.get('health')}: {rule.get('lastError')}")

expected = {("KeepalivedInstanceFault", "iname", "VI_DB"),
            ("KeepalivedNoMaster", "vrid", "52"),
            ("KeepalivedTrackerScriptBad", "name", "chk_db")}
forbidden = {"ZorvaneDown", "KeepalivedDown", "KeepalivedSplitBrain", "KeepalivedMasterFlapping",
             "KeepalivedCheckCommandFailing", "KeepalivedVipNotInstalledOnMaster",
             "KeepalivedPriorityDegraded"}


def alerts_settled():
    active = api("alerts")["data"]["alerts"]
    present = {(a["labels"]["alertname"], key, a["labels"].get(key))
               for a in active for (_, key, _) in expected}
    wrong = [a["labels"] for a in active
             if a["labels"]["alertname"] in forbidden
             or (a["labels"]["alertname"] == "KeepalivedNoMaster" and a["labels"]["vrid"] != "52")]
    alerts_settled.last = active
    return expected <= present and not wrong


alerts_settled.last = []
deadline = time.monotonic() + 30
while not alerts_settled():
    if time.monotonic() > deadline:
        failures.append("alerts: expected pending or firing "
                        f"{sorted(expected)} and none of {sorted(forbidden)} "
                        f"(nor KeepalivedNoMaster for router id 51); active: "
                        + json.dumps([{**a['labels'], 'state': a['state']}
                                      for a in alerts_settled.last]))
        break
    time.sleep(0.5)
else:
    print("alerts: " + ", ".join(sorted(f"{a['labels']['alertname']} ({a['state']})"
                                        for a in alerts_settled.last)))

for failure in failures:
    print("FAIL:", failure, file=sys.stderr)
sys.exit(1 if failures else 0)
