#!/usr/bin/env bash
# The packaged unit under a real systemd: a throw-away root with the package installed boots
# systemd as PID 1 in private PID, mount, network and UTS namespaces, next to Debian's
# keepalived.service. The hardened zorvane.service must start, read keepalived's pid file and
# /tmp dumps, signal it (keepalived_up 1 and the instance's state), write its log, come back
# after a crash (Restart=on-failure) and stop cleanly on SIGTERM; the package's maintainer
# scripts restart it on an upgrade, stop it on removal and start it on installation.
set -euo pipefail
src=${ZORVANE_SOURCE_DIR:?}
build=${ZORVANE_BUILD_DIR:?}

[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root to boot systemd in namespaces"; exit 77; }
for tool in cpack unshare nsenter pivot_root keepalived curl; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (run scripts/deps)"; exit 77; }
done
[ -x /lib/systemd/systemd ] || { echo "SKIP: systemd is not installed (run scripts/deps)"; exit 77; }
for hierarchy in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified; do
  [ -w "$hierarchy/cgroup.procs" ] ||
    { echo "SKIP: $hierarchy is not a writable cgroup hierarchy (systemd cannot boot here)"; exit 77; }
done

work=$(mktemp -d)
mkdir "$work/root"
unshare_pid="" systemd_pid=""
cgroup=zorvane-kit-$$-$RANDOM
cleanup() {
  # Killing PID 1 of the namespace ends everything in it; its mounts go with the namespace.
  [ -n "$systemd_pid" ] && kill -KILL "$systemd_pid" 2>/dev/null || true
  [ -n "$unshare_pid" ] && wait "$unshare_pid" 2>/dev/null || true
  # The cgroups that systemd made, deepest first; they are empty once its processes are gone.
  local hierarchy i
  for hierarchy in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified; do
    for i in $(seq 50); do
      [ -d "$hierarchy/$cgroup" ] || break
      find "$hierarchy/$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null || sleep 0.1
    done
  done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "/sys/fs/cgroup/systemd/$cgroup" "/sys/fs/cgroup/unified/$cgroup"

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; echo "FAIL: cpack" >&2; exit 1; }
deb=$(ls "$work"/out/zorvane_*.deb)

sanitized=$(sed -n 's/^ZORVANE_SANITIZE:[A-Z]*=//p' "$build/CMakeCache.txt")
unshare --pid --fork --mount --net --uts --propagation private \
  bash "$src/tests/integration/operator_kit/boot_systemd.sh" "$work" "$deb" "$cgroup" $sanitized &
unshare_pid=$!

fail=0
problem() { echo "FAIL: $*" >&2; fail=1; }
# Waits up to $1 seconds for the command to succeed.
wait_for() {
  local limit=$1 i
  shift
  for ((i = 0; i < limit * 5; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}

found_systemd() {
  systemd_pid=$(pgrep -P "$unshare_pid" | head -n 1)
  [ -n "$systemd_pid" ] && [ "$(cat "/proc/$systemd_pid/comm" 2>/dev/null)" = systemd ]
}
if ! wait_for 30 found_systemd; then
  [ -f "$work/dpkg.log" ] && cat "$work/dpkg.log" >&2
  echo "FAIL: systemd did not boot in the throw-away root" >&2
  exit 1
fi
kit() { nsenter -t "$systemd_pid" -m -u -n -p -r -w -- "$@"; }
show() { kit systemctl show -p "$2" --value "$1"; }
metrics() { kit curl -sf http://127.0.0.1:8080/metrics; }
master() { metrics | grep -q '^keepalived_vrrp_state{iname="VI_KIT",intf="va",ip_address="192.0.2.160",vrid="61"} 2$'; }

report() {
  echo "---- systemctl status" >&2
  kit systemctl --no-pager status zorvane.service keepalived.service >&2 || true
  echo "---- journal" >&2
  kit journalctl --no-pager -n 30 -u zorvane.service >&2 || true
}

if ! wait_for 60 master; then
  report
  echo "FAIL: zorvane under systemd did not export keepalived's MASTER state" >&2
  echo "---- metrics" >&2; metrics >&2 || true
  exit 1
fi
echo "zorvane.service runs and exports keepalived (MASTER of router 61)"
metrics | grep -qx 'keepalived_up 1' || problem "keepalived_up is not 1"
metrics | grep -qx 'keepalived_script_status{name="chk_ok"} 1' || problem "tracker script chk_ok not exported"
[ "$(show zorvane.service UnitFileState)" = enabled ] || problem "zorvane.service is not enabled"
kit test -s /var/log/zorvane/zorvane.log || problem "no log in /var/log/zorvane/zorvane.log"

# The sandbox is in force, not skipped: only CAP_KILL (bit 5), no new privileges, a system
# call filter, and a file system that is read-only but for the log directory.
main=$(show zorvane.service MainPID)
status=$(kit cat "/proc/$main/status")
grep -qx $'CapBnd:\t0000000000000020' <<<"$status" || problem "capability bounding set: $(grep CapBnd <<<"$status")"
grep -qx $'NoNewPrivs:\t1' <<<"$status" || problem "NoNewPrivileges is not in force"
grep -qx $'Seccomp:\t2' <<<"$status" || problem "no system call filter in force"
kit nsenter -t "$main" -m -- sh -c 'touch /usr/.zorvane-probe 2>/dev/null' &&
  problem "zorvane.service can write below /usr"
kit nsenter -t "$main" -m -- sh -c 'touch /var/log/zorvane/.probe && rm /var/log/zorvane/.probe' ||
  problem "zorvane.service cannot write its log directory"

# A crash: systemd starts it again after RestartSec.
old=$(show zorvane.service MainPID)
kit kill -KILL "$old"
restarted() { local now; now=$(show zorvane.service MainPID); [ "$now" != 0 ] && [ "$now" != "$old" ] && master; }
if wait_for 30 restarted; then
  echo "restarted after SIGKILL ($(show zorvane.service NRestarts) restart)"
else
  report
  problem "zorvane.service did not come back after a crash"
fi

# An orderly stop: SIGTERM, exit status 0, no failure.
kit systemctl stop zorvane.service
[ "$(show zorvane.service ActiveState)" = inactive ] || problem "zorvane.service is $(show zorvane.service ActiveState) after stop"
[ "$(show zorvane.service Result)" = success ] || { report; problem "stop result is $(show zorvane.service Result)"; }
[ "$(show zorvane.service ExecMainStatus)" = 0 ] || problem "exit status $(show zorvane.service ExecMainStatus) after SIGTERM"

# The maintainer scripts under a running systemd, as on a real host: an upgrade (here a
# reinstallation, which runs the same scripts) restarts the service, a removal stops it, and
# an installation after a purge enables and starts it. The throw-away root inherits this
# machine's policy-rc.d, with which a container image may forbid starting any service; a
# host has none.
kit rm -f /usr/sbin/policy-rc.d
echo "man-db man-db/auto-update boolean false" | kit debconf-set-selections
dpkg_in_kit() {
  kit env DEBIAN_FRONTEND=noninteractive dpkg "$@" >>"$work/dpkg-running.log" 2>&1 ||
    { cat "$work/dpkg-running.log" >&2; problem "dpkg $* under systemd"; }
}
kit systemctl start zorvane.service
wait_for 30 master || problem "zorvane.service did not come back after its start"
old=$(show zorvane.service MainPID)
dpkg_in_kit -i /root/zorvane.deb
restarted_by_upgrade() { local now; now=$(show zorvane.service MainPID); [ "$now" != 0 ] && [ "$now" != "$old" ]; }
wait_for 10 restarted_by_upgrade || problem "an upgrade did not restart zorvane.service (MainPID still $old)"
[ "$(show zorvane.service ActiveState)" = active ] || problem "zorvane.service is $(show zorvane.service ActiveState) after an upgrade"

dpkg_in_kit --remove zorvane
[ "$(show zorvane.service ActiveState)" = inactive ] ||
  problem "zorvane.service is $(show zorvane.service ActiveState) after the package's removal"
[ "$(show zorvane.service LoadState)" = not-found ] ||
  problem "systemd still has the removed unit loaded ($(show zorvane.service LoadState))"

dpkg_in_kit --purge zorvane
dpkg_in_kit -i /root/zorvane.deb
[ "$(show zorvane.service UnitFileState)" = enabled ] || problem "zorvane.service is not enabled after installation"
if wait_for 30 master; then
  echo "the package's scripts restart it on upgrade, stop it on removal, start it on installation"
else
  report
  problem "zorvane.service did not start on installation"
fi

# A sanitized build reports what it finds on standard error, which the journal keeps; the
# killed first process may have found something that no exit status shows.
if [ -n "$sanitized" ]; then
  findings=$(kit journalctl --no-pager -o cat -u zorvane.service |
    grep -E -A 30 'WARNING: ThreadSanitizer|ERROR: (Address|Leak)Sanitizer|runtime error:') || true
  [ -z "$findings" ] || { echo "$findings" >&2; problem "the sanitizer reported a fault under systemd"; }
fi

[ "$fail" = 0 ] && echo "service under systemd: OK"
exit "$fail"
