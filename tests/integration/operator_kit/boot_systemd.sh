#!/usr/bin/env bash
# Runs as the first process of fresh PID, mount, network and UTS namespaces (see
# service_systemd_test.sh): builds a throw-away root (an overlay over this machine's root,
# writes in a tmpfs), installs the package and a keepalived configuration into it, gives the
# network namespace a veth pair for VRRP, and boots systemd in it as PID 1 with a target that
# starts only keepalived and zorvane.
#   boot_systemd.sh WORK_DIR DEB CGROUP [sanitized]
# CGROUP names a cgroup made for this run in the name=systemd and unified hierarchies: systemd
# gets it as its root (a cgroup namespace and cgroup file systems of its own), so it neither
# sees nor touches the cgroups of the host or of another run.
set -euo pipefail
work=$1 deb=$2 cgroup=$3 sanitized=${4:-}

if [ "${KIT_IN_CGROUP_NS:-}" != 1 ]; then
  echo $$ >"/sys/fs/cgroup/systemd/$cgroup/cgroup.procs"
  echo $$ >"/sys/fs/cgroup/unified/$cgroup/cgroup.procs"
  KIT_IN_CGROUP_NS=1 exec unshare --cgroup bash "$0" "$@"
fi

ip link set lo up
ip link add va type veth peer name vb
ip addr add 192.0.2.1/24 dev va
ip addr add 192.0.2.2/24 dev vb
ip link set va up
ip link set vb up

mount -t tmpfs kit-root "$work/root"
mkdir "$work/root/upper" "$work/root/work" "$work/root/merged"
mount -t overlay kit-root \
  -o "lowerdir=/,upperdir=$work/root/upper,workdir=$work/root/work" "$work/root/merged"
r=$work/root/merged
mount -t proc proc "$r/proc"
mount --rbind /dev "$r/dev"
mount --rbind /sys "$r/sys"
# Hybrid cgroups as systemd 252 expects them, rooted at this run's cgroup.
mount -t tmpfs -o mode=755 kit-cgroup "$r/sys/fs/cgroup"
mkdir "$r/sys/fs/cgroup/systemd" "$r/sys/fs/cgroup/unified"
mount -t cgroup -o none,name=systemd kit-cgroup "$r/sys/fs/cgroup/systemd"
mount -t cgroup2 kit-cgroup "$r/sys/fs/cgroup/unified"
mount -t tmpfs tmp "$r/tmp"
mount -t tmpfs run "$r/run"

cp "$deb" "$r/root/zorvane.deb"
chroot "$r" env DEBIAN_FRONTEND=noninteractive dpkg -i /root/zorvane.deb >"$work/dpkg.log" 2>&1
mkdir -p "$r/etc/keepalived"
cat >"$r/etc/keepalived/keepalived.conf" <<'CONF'
global_defs {
  router_id kit
  enable_script_security
  script_user root
}
vrrp_script chk_ok {
  script "/bin/true"
  interval 1
}
vrrp_instance VI_KIT {
  state MASTER
  interface va
  virtual_router_id 61
  priority 150
  advert_int 1
  virtual_ipaddress {
    192.0.2.160/32 dev va
  }
  track_script {
    chk_ok
  }
}
CONF
cat >"$r/etc/systemd/system/kit.target" <<'UNIT'
[Unit]
Description=keepalived and zorvane only
Wants=keepalived.service zorvane.service
After=keepalived.service zorvane.service
UNIT

if [ -n "$sanitized" ]; then
  # LeakSanitizer stops the process with ptrace, which the unit's system call filter forbids;
  # leaks are the other tests' business.
  mkdir -p "$r/etc/systemd/system/zorvane.service.d"
  printf '[Service]\nEnvironment=ASAN_OPTIONS=detect_leaks=0\n' \
    >"$r/etc/systemd/system/zorvane.service.d/sanitizer.conf"
fi

cd "$r"
mkdir -p .kit-oldroot
pivot_root . .kit-oldroot
umount -l /.kit-oldroot
rmdir /.kit-oldroot
exec /lib/systemd/systemd --system --unit=kit.target --log-target=null --show-status=no </dev/null >/dev/null 2>&1
