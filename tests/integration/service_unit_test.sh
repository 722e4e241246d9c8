#!/usr/bin/env bash
# The systemd unit: systemd-analyze verify finds nothing to say about it (the built binary
# stands in for /usr/bin/zorvane and the source's manual page for the installed one), and the
# settings that keep zorvane able to reach keepalived are what they must be.
set -euo pipefail
src=${ZORVANE_SOURCE_DIR:?}
bin=${ZORVANE_BIN:?}
unit=$src/packaging/zorvane.service

command -v systemd-analyze >/dev/null ||
  { echo "SKIP: systemd-analyze is not installed (the systemd package brings it)"; exit 77; }

fail=0
problem() { echo "FAIL: $*" >&2; fail=1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/unit" "$work/man/man1"
sed "s|^ExecStart=/usr/bin/zorvane |ExecStart=$bin |" "$unit" >"$work/unit/zorvane.service"
grep -q "^ExecStart=$bin " "$work/unit/zorvane.service" || problem "ExecStart does not run /usr/bin/zorvane"
cp "$src/docs/zorvane.1" "$work/man/man1/"

# verify prints its findings on standard error and fails on errors; warnings count too.
if ! out=$(cd "$work/unit" && MANPATH=$work/man systemd-analyze verify zorvane.service 2>&1) ||
   [ -n "$out" ]; then
  problem "systemd-analyze verify:"$'\n'"$out"
fi

# What a value of this unit must be; one row per setting: name, expected value.
while read -r key want; do
  got=$(sed -n "s/^$key=//p" "$unit" | tail -n 1)
  [ "$got" = "$want" ] || problem "$key is '${got}', expected '$want'"
done <<'TABLE'
ExecStart /usr/bin/zorvane --config /etc/tamsa-exporter/zorvane.yaml
Restart on-failure
PrivateTmp no
ProtectSystem strict
LogsDirectory zorvane
ConfigurationDirectory tamsa-exporter/tls
ConfigurationDirectoryMode 0750
CapabilityBoundingSet CAP_KILL
NoNewPrivileges yes
TABLE
# Settings that would cut zorvane off from keepalived: a private /tmp hides its dumps, a user
# namespace or another user makes its signals fail, a private network hides the listener.
for key in User DynamicUser PrivateUsers PrivateNetwork ProcSubset; do
  ! grep -q "^$key=" "$unit" || problem "$key= must not be set (see the comments in the unit)"
done
# The packaged settings file must write its log where the unit lets it.
log_path=$(sed -n 's/^ *log_path: *//p' "$src/packaging/zorvane.yaml")
[[ "$log_path" == /var/log/zorvane/* ]] ||
  problem "log_path $log_path is outside the unit's LogsDirectory /var/log/zorvane"

# The exposure score, for the reader of the log; not a pass mark.
systemd-analyze security --offline=yes "$work/unit/zorvane.service" 2>/dev/null | tail -n 1 || true

[ "$fail" = 0 ] && echo "service unit: OK"
exit "$fail"
