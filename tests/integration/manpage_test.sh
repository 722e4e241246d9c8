#!/usr/bin/env bash
# The manual page zorvane(1): renders without a single groff warning, and names every option
# of the built binary, every key of the packaged settings file and every metric family of the
# catalogue, so that it cannot silently fall behind them.
set -euo pipefail
src=${ZORVANE_SOURCE_DIR:?}
bin=${ZORVANE_BIN:?}
page=$src/docs/zorvane.1

command -v groff >/dev/null || { echo "SKIP: groff is not installed (scripts/deps installs groff-base)"; exit 77; }

fail=0
problem() { echo "FAIL: $*" >&2; fail=1; }

# groff: -ww turns every warning on; any output on standard error is a warning.
warnings=$(groff -ww -z -man -Tutf8 "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || problem "groff warns about docs/zorvane.1:"$'\n'"$warnings"
# man -l goes through man-db's own preprocessing; it must not warn either.
if command -v man >/dev/null; then
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || problem "man -l warns about docs/zorvane.1:"$'\n'"$warnings"
fi

# The rendered text, with hyphens and quotes as typed, to look names up in.
text=$(groff -man -Tascii -P-cbou "$page" 2>/dev/null | sed 's/\xe2\x80\x90/-/g')

# Every long option that --help lists (CLI11 shows flags as --[no-]name).
help=$("$bin" --help 2>&1) || problem "zorvane --help failed"
options=$(grep -oE -- '--(\[no-\])?[a-z_]+' <<<"$help" | sed 's/\[no-\]//' | sort -u)
[ -n "$options" ] || problem "no options found in zorvane --help"
for opt in $options; do
  grep -qF -- "$opt" <<<"$text" || problem "option $opt is not in the manual page"
done

# Every key of the packaged settings file.
keys=$(grep -oE '^ *[A-Za-z_]+:' "$src/packaging/zorvane.yaml" | tr -d ' :' | sort -u)
[ "$(wc -l <<<"$keys")" -ge 14 ] || problem "expected at least 14 keys in packaging/zorvane.yaml"
for key in $keys; do
  grep -qwF -- "$key" <<<"$text" || problem "settings key $key is not in the manual page"
done

# Every metric family of the catalogue.
families=$(grep -oE '"keepalived_[a-z_]+"' "$src/src/collection/catalogue.cpp" | tr -d '"' | sort -u)
[ "$(wc -l <<<"$families")" -eq 29 ] || problem "expected 29 families in catalogue.cpp"
for family in $families; do
  grep -qwF -- "$family" <<<"$text" || problem "metric family $family is not in the manual page"
done

# The sections an operator looks for.
for section in SYNOPSIS OPTIONS "SETTINGS FILE" METRICS SIGNALS "EXIT STATUS" FILES; do
  grep -q "^$section" <<<"$text" || problem "section $section is missing"
done

[ "$fail" = 0 ] && echo "manual page: OK ($(wc -w <<<"$options") options, $(wc -w <<<"$keys") keys, 29 families)"
exit "$fail"
