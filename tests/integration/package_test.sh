#!/usr/bin/env bash
# The Debian package, built by CPack from this build tree:
#   1. its control data (name, Depends derived from the binary's libraries, Recommends
#      keepalived, the settings file as a conffile) and its files, owners and modes; the
#      licence (a machine-readable copyright file), the changelog, and the documentation
#      whose links resolve inside the package;
#   2. Debian's lintian: no error, and no warning but those scripts/package explains;
#   3. apt-get's simulation of installing it on this machine;
#   4. a real "apt-get install ./zorvane_*.deb" into a throw-away root: an overlay over this
#      machine's root, in a private mount namespace, with the writes in a tmpfs, so the
#      maintainer scripts, dpkg's conffile handling, the enabled unit, the manual page and a
#      reinstall, remove and purge all run for real while the host stays untouched.
set -euo pipefail
src=${ZORVANE_SOURCE_DIR:?}
build=${ZORVANE_BUILD_DIR:?}

[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root for the throw-away root"; exit 77; }
for tool in cpack dpkg-deb dpkg-shlibdeps dpkg-parsechangelog lintian apt-get readelf ldd unshare chroot; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (run scripts/deps)"; exit 77; }
done

fail=0
problem() { echo "FAIL: $*" >&2; fail=1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack" >&2
  exit 1
fi
debs=("$work"/out/zorvane_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: cpack made ${debs[*]}" >&2; exit 1; }
deb=${debs[0]}
echo "built $(basename "$deb")"
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "zorvane_$(dpkg-deb -f "$deb" Version)_$arch.deb" ] ||
  problem "file name $(basename "$deb") is not zorvane_VERSION_$arch.deb"

# ---- 1. control data and files -------------------------------------------------------------------
[ "$(dpkg-deb -f "$deb" Package)" = zorvane ] || problem "Package is not zorvane"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || problem "Architecture is not $arch"
[ "$(dpkg-deb -f "$deb" Recommends)" = keepalived ] || problem "Recommends is not keepalived"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles >"$work/conffiles"
[ "$(cat "$work/conffiles")" = /etc/tamsa-exporter/zorvane.yaml ] ||
  problem "conffiles is '$(cat "$work/conffiles")'"

# Exactly these files, all root's, with these modes.
expected=$(cat <<'LIST'
-rw-r--r-- root/root ./etc/tamsa-exporter/zorvane.yaml
-rw-r--r-- root/root ./lib/systemd/system/zorvane.service
-rwxr-xr-x root/root ./usr/bin/zorvane
-rw-r--r-- root/root ./usr/share/doc/zorvane/README.md
-rw-r--r-- root/root ./usr/share/doc/zorvane/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/zorvane/copyright
-rw-r--r-- root/root ./usr/share/doc/zorvane/docs/operating.md
-rw-r--r-- root/root ./usr/share/doc/zorvane/examples/zorvane-alerts.yml
-rw-r--r-- root/root ./usr/share/doc/zorvane/examples/zorvane-dashboard.json
-rw-r--r-- root/root ./usr/share/man/man1/zorvane.1.gz
LIST
)
actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | LC_ALL=C sort -k3)
[ "$actual" = "$expected" ] || problem "package files:"$'\n'"$actual"$'\n'"expected:"$'\n'"$expected"
dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && $2 != "root/root" {bad=1} END {exit bad}' ||
  problem "a directory of the package is not root's"

dpkg-deb -x "$deb" "$work/x"
cmp -s "$work/x/etc/tamsa-exporter/zorvane.yaml" "$src/packaging/zorvane.yaml" || problem "settings file differs"
cmp -s "$work/x/lib/systemd/system/zorvane.service" "$src/packaging/zorvane.service" || problem "unit differs"
gzip -dc "$work/x/usr/share/man/man1/zorvane.1.gz" | cmp -s - "$src/docs/zorvane.1" || problem "manual page differs"
! readelf -S "$work/x/usr/bin/zorvane" | grep -q '\.debug_' || problem "the packaged binary is not stripped"
doc=$work/x/usr/share/doc/zorvane
cmp -s "$doc/README.md" "$src/README.md" || problem "the packaged README is missing or differs"
cmp -s "$doc/docs/operating.md" "$src/docs/operating.md" || problem "the packaged operating guide is missing or differs"

# The licence: Debian's machine-readable copyright format, the whole package under the
# Apache License 2.0, whose text is Debian's own copy (the repository's LICENSE is the same).
copyright=$doc/copyright
[ "$(head -n 1 "$copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
  problem "the copyright file does not start with the machine-readable Format line"
# The paragraphs, one line each: the header, "Files: *" with its holder and licence, and the
# licence paragraph that points to the full text.
paragraphs=$(awk 'BEGIN {RS = ""; FS = "\n"} {line = $1; for (i = 2; i <= NF; i++) line = line "|" $i; print line}' "$copyright")
grep -q '^Files: \*|Copyright: [0-9-]* The zorvane authors|License: Apache-2.0$' <<<"$paragraphs" ||
  problem "the copyright file has no 'Files: *' paragraph for The zorvane authors under Apache-2.0"
grep '^License: Apache-2.0|' <<<"$paragraphs" | grep -qF '"/usr/share/common-licenses/Apache-2.0"' ||
  problem "the copyright file has no Apache-2.0 licence paragraph that points to /usr/share/common-licenses/Apache-2.0"
[ -f /usr/share/common-licenses/Apache-2.0 ] || problem "/usr/share/common-licenses/Apache-2.0 is missing here"
cmp -s "$src/LICENSE" /usr/share/common-licenses/Apache-2.0 || problem "LICENSE is not the Apache License 2.0 text"

# The changelog: Debian's format, its latest entry for this version, compressed without a name
# or time stamp (gzip -9n: the same bytes from build to build).
gzip -dc "$doc/changelog.gz" | cmp -s - "$src/packaging/debian/changelog" || problem "changelog differs"
changelog_version=$(gzip -dc "$doc/changelog.gz" | dpkg-parsechangelog -l - -S Version 2>&1) || true
[ "$changelog_version" = "$(dpkg-deb -f "$deb" Version)" ] ||
  problem "the changelog's latest version is '$changelog_version', the package's $(dpkg-deb -f "$deb" Version)"
[ "$(od -An -tx1 -j3 -N5 "$doc/changelog.gz" | tr -d ' ')" = 0000000000 ] ||
  problem "changelog.gz keeps a file name or time stamp (not gzip -n)"

# Every relative link of the packaged Markdown files reaches a file of the package: the
# README's to the operating guide and the guide's back to the README.
while IFS= read -r md; do
  while IFS= read -r target; do
    case $target in http://* | https://* | mailto:* | '#'*) continue ;; esac
    [ -e "$(dirname "$md")/${target%%#*}" ] ||
      problem "${md#"$work/x"} links to $target, which the package does not ship"
  done < <(grep -o '\]([^)]*)' "$md" | sed 's/^](//; s/)$//')
done < <(find "$doc" -name '*.md')

# Every library that the packaged binary names (NEEDED) comes from a package named in Depends.
needed=$(readelf -d "$work/x/usr/bin/zorvane" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ -n "$needed" ] || problem "no NEEDED entries in the packaged binary"
depends_names=$(sed 's/ *([^)]*)//g; s/ *| */\n/g; s/, */\n/g' <<<"$depends")
ldd_out=$(ldd "$work/x/usr/bin/zorvane")
for soname in $needed; do
  lib=$(awk -v so="$soname" '$1 == so && $2 == "=>" {print $3}' <<<"$ldd_out")
  [ -n "$lib" ] || { problem "$soname is not found by the dynamic linker"; continue; }
  lib=$(readlink -f "$lib")
  # dpkg knows a library by the path its package ships, with or without /usr.
  owner=$(dpkg -S "$lib" "${lib#/usr}" 2>/dev/null | head -n 1 | cut -d: -f1) || true
  if [ -z "$owner" ]; then
    problem "no package owns $lib ($soname)"
  elif ! grep -qxF "$owner" <<<"$depends_names"; then
    problem "$soname comes from $owner, which Depends does not name"
  fi
done
# libcurl is loaded at run time, by container access only, so it is not among NEEDED.
grep -qxF libcurl4 <<<"$depends_names" || problem "Depends does not name libcurl4"
! grep -q '^libcurl' <<<"$needed" || problem "the binary links libcurl, which only container access needs"

# ---- 2. lintian -----------------------------------------------------------------------------------
# Debian's own check of a package, as a new user would run it. It reports no error and no
# warning; a warning that has to be kept is explained in scripts/package and let through here.
# Its informational notes are shown, not checked.
lintian_rc=0
lintian_out=$(lintian -I --fail-on error,warning "$deb" 2>"$work/lintian.err") || lintian_rc=$?
[ -z "$lintian_out" ] || echo "lintian:"$'\n'"$lintian_out"
# On standard error it also says that it runs as root, as the test does.
grep -v '^running with root privileges' "$work/lintian.err" >&2 || true
lintian_tags=$(grep '^[EW]: ' <<<"$lintian_out") || true
if [ -n "$lintian_tags" ]; then
  problem "lintian reports errors or warnings:"$'\n'"$lintian_tags"
elif [ "$lintian_rc" -ne 0 ]; then
  problem "lintian failed (exit status $lintian_rc)"
fi

# ---- 3. apt-get's simulation on this machine -----------------------------------------------------
if ! apt-get install -s "$deb" >"$work/simulate.log" 2>&1 || ! grep -q '^Inst zorvane ' "$work/simulate.log"; then
  cat "$work/simulate.log" >&2
  problem "apt-get install -s $deb"
fi

# ---- 4. a real installation into a throw-away root -----------------------------------------------
cp "$deb" "$work/zorvane.deb"
mkdir "$work/overlay"
if ! unshare --mount --propagation private bash -s "$work" >"$work/install.log" 2>&1 <<'INSTALL'
set -euo pipefail
work=$1
mount -t tmpfs throwaway-root "$work/overlay"
mkdir "$work/overlay/upper" "$work/overlay/work" "$work/overlay/root"
mount -t overlay throwaway-root -o "lowerdir=/,upperdir=$work/overlay/upper,workdir=$work/overlay/work" "$work/overlay/root"
r=$work/overlay/root
mount -t proc proc "$r/proc"
mount --rbind /dev "$r/dev"
mount --rbind /sys "$r/sys"
mount -t tmpfs tmp "$r/tmp"
mount -t tmpfs run "$r/run"
cp "$work/zorvane.deb" "$r/tmp/"
in_root() { chroot "$r" env DEBIAN_FRONTEND=noninteractive PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
check() { if ! "$@"; then echo "CHECK FAILED: $*"; exit 1; fi; }
conffile=/etc/tamsa-exporter/zorvane.yaml

echo "---- install"
# man-db's trigger would rebuild the whole manual page index; man -w needs none.
echo "man-db man-db/auto-update boolean false" | in_root debconf-set-selections
[ ! -e "$r/usr/bin/zorvane" ] || { echo "zorvane is installed on this machine already"; exit 1; }
in_root apt-get install -y /tmp/zorvane.deb
check test "$(in_root dpkg-query -W -f='${Status}' zorvane)" = "install ok installed"
in_root dpkg-query -W -f='${Conffiles}\n' zorvane | grep -q "^ $conffile [0-9a-f]\{32\}$" ||
  { echo "CHECK FAILED: $conffile is not a registered conffile"; exit 1; }
check test "$(in_root systemctl is-enabled zorvane.service)" = enabled
in_root /usr/bin/zorvane --help >/dev/null 2>&1 || { echo "CHECK FAILED: zorvane --help"; exit 1; }
check test "$(in_root man -w zorvane)" = /usr/share/man/man1/zorvane.1.gz
out=$(in_root systemd-analyze verify /lib/systemd/system/zorvane.service 2>&1) || true
[ -z "$out" ] || { echo "CHECK FAILED: systemd-analyze verify: $out"; exit 1; }

echo "---- reinstall keeps a local change of the settings file and an operator's disable"
echo "# changed here" >>"$r$conffile"
in_root systemctl disable zorvane.service
in_root dpkg -i /tmp/zorvane.deb
check grep -q '^# changed here$' "$r$conffile"
check test "$(in_root systemctl is-enabled zorvane.service)" = disabled
in_root systemctl enable zorvane.service

# As Debian's packages do, a removal keeps the enablement with the settings (a dangling link
# until the unit comes back) and a purge removes both.
wants=/etc/systemd/system/multi-user.target.wants/zorvane.service
echo "---- remove keeps the settings file and the enablement for a reinstallation"
in_root dpkg --remove zorvane
check test "$(in_root dpkg-query -W -f='${Status}' zorvane)" = "deinstall ok config-files"
check test ! -e "$r/usr/bin/zorvane"
check test ! -e "$r/lib/systemd/system/zorvane.service"
check test -f "$r$conffile"
check test -L "$r$wants"
in_root dpkg -i /tmp/zorvane.deb
check test "$(in_root systemctl is-enabled zorvane.service)" = enabled
in_root dpkg --remove zorvane

echo "---- purge removes it"
in_root dpkg --purge zorvane
check test ! -e "$r$conffile"
check test ! -L "$r$wants"
check test -z "$(find "$r/var/lib/systemd/deb-systemd-helper-enabled" -name 'zorvane.service*' 2>/dev/null)"
! in_root dpkg-query -W zorvane >/dev/null 2>&1 || in_root dpkg-query -W -f='${Status}' zorvane | grep -q not-installed ||
  { echo "CHECK FAILED: zorvane still known to dpkg after purge"; exit 1; }
echo "throw-away root: OK"
INSTALL
then
  tail -n 40 "$work/install.log" >&2
  problem "installation into a throw-away root"
else
  grep '^----\|OK$' "$work/install.log"
fi
rmdir "$work/overlay" 2>/dev/null || true

[ "$fail" = 0 ] && echo "package: OK"
exit "$fail"
