#!/usr/bin/env bash
# cmake --install into a prefix (every file in place, the man page renders,
# the completion loads and completes, the unit names the installed binary
# and passes systemd-analyze verify and security), into DESTDIR with a
# system prefix (the /etc files, an operator's file kept), then cpack -G
# DEB (dpkg-deb --info/--contents, the maintainer scripts, lintian).
#   install_test.sh <build dir>
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# 1. A prefix of its own.
pfx=$tmp/prefix
cmake --install "$build" --prefix "$pfx" >"$tmp/install.log"
for f in bin/data_manager share/man/man1/data_manager.1.gz \
  share/bash-completion/completions/data_manager \
  share/doc/data-manager/examples/config.example.yaml \
  share/doc/data-manager/examples/permissions.yaml share/doc/data-manager/copyright \
  share/doc/data-manager/changelog.gz lib/systemd/system/data-manager.service; do
  [ -f "$pfx/$f" ] || fail "missing $f"
done
[ -x "$pfx/bin/data_manager" ] || fail "binary not executable"
[ ! -e "$pfx/etc" ] || fail "a private prefix gets no /etc files"
unit=$pfx/lib/systemd/system/data-manager.service
grep -qx "ExecStart=$pfx/bin/data_manager --config /etc/data-manager/config.yaml daemon" "$unit" ||
  fail "ExecStart: $(grep ExecStart "$unit")"

page=$(MANWIDTH=80 man -l "$pfx/share/man/man1/data_manager.1.gz" 2>&1)
for want in "DATA_MANAGER(1)" NAME SYNOPSIS COMMANDS OPTIONS ENVIRONMENT "EXIT STATUS" LOG_LEVEL; do
  grep -q "$want" <<<"$page" || fail "man page lacks $want"
done
grep -q "data_manager $("$pfx/bin/data_manager" --version | cut -d' ' -f2)" <<<"$page" ||
  fail "man page lacks the version"

# The completion: command words, each command's options, files after --config.
complete_words() {
  bash --norc -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    _data_manager; printf "%s\n" "${COMPREPLY[@]}"' _ \
    "$pfx/share/bash-completion/completions/data_manager" "$@" | sort | tr '\n' ' '
}
bash --norc -c 'source "$1" && complete -p data_manager' _ \
  "$pfx/share/bash-completion/completions/data_manager" | grep -q _data_manager ||
  fail "completion not registered"
[ "$(complete_words data_manager li)" = "list " ] || fail "li: $(complete_words data_manager li)"
[ "$(complete_words data_manager --config x.yaml cl)" = "cleanup " ] || fail "after --config"
[ "$(complete_words data_manager cleanup --d)" = "--dry-run " ] || fail "cleanup --d"
[ "$(complete_words data_manager --api)" = "--api-key --api-key-file " ] || fail "--api"
touch "$tmp/conf.yaml"
(cd "$tmp" && [ "$(complete_words data_manager --config con)" = "conf.yaml " ]) || fail "files"
# Every command the program has help for is completed.
for cmd in $(complete_words data_manager ''); do
  [ "$cmd" = help ] && continue
  "$pfx/bin/data_manager" help "$cmd" >/dev/null || fail "completed $cmd has no help"
done

MANPATH=$pfx/share/man systemd-analyze verify "$unit" || fail "systemd-analyze verify"
exposure=$(systemd-analyze security --offline=yes "$unit" 2>/dev/null |
  sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')
[ -n "$exposure" ] || fail "no exposure level"
awk -v e="$exposure" 'BEGIN { exit !(e <= 4.0) }' || fail "exposure $exposure above 4.0"
echo "unit exposure: $exposure"

# 2. A system prefix under DESTDIR: the /etc files, never overwritten.
dest=$tmp/dest
mkdir -p "$dest/etc/data-manager"
echo "operator: own" >"$dest/etc/data-manager/config.yaml"
DESTDIR=$dest cmake --install "$build" --prefix /usr/local >"$tmp/install2.log"
[ "$(cat "$dest/etc/data-manager/config.yaml")" = "operator: own" ] || fail "config overwritten"
cmp -s "$dest/usr/local/share/doc/data-manager/examples/permissions.yaml" \
  "$dest/etc/data-manager/configs/schema/permissions.yaml" || fail "permissions not in /etc"
grep -qx "ExecStart=/usr/local/bin/data_manager --config /etc/data-manager/config.yaml daemon" \
  "$dest/usr/local/lib/systemd/system/data-manager.service" || fail "DESTDIR unit"

# 3. The Debian package.
(cd "$build" && cpack -G DEB -B "$tmp/pkg" >"$tmp/cpack.log") || { cat "$tmp/cpack.log"; fail cpack; }
deb=$(ls "$tmp"/pkg/*.deb)
info=$(dpkg-deb --info "$deb")
for want in "Package: data-manager" "Depends: rsync, openssh-client, adduser" postinst postrm conffiles; do
  grep -q "$want" <<<"$info" || fail "package info lacks $want"
done
contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
for f in ./usr/bin/data_manager ./usr/share/man/man1/data_manager.1.gz \
  ./usr/share/bash-completion/completions/data_manager ./usr/lib/systemd/system/data-manager.service \
  ./etc/data-manager/config.yaml ./etc/data-manager/configs/schema/permissions.yaml; do
  grep -qx "$f" <<<"$contents" || fail "package lacks $f"
done
mkdir "$tmp/control" "$tmp/root"
dpkg-deb --control "$deb" "$tmp/control"
dpkg-deb --extract "$deb" "$tmp/root"
grep -q "adduser --system --group --home /var/lib/data-manager" "$tmp/control/postinst" ||
  fail "postinst creates no system user"
grep -q "^User=data-manager$" "$tmp/root/usr/lib/systemd/system/data-manager.service" ||
  fail "the unit runs as another user"
sh -n "$tmp/control/postinst" && sh -n "$tmp/control/postrm" || fail "maintainer script syntax"
if command -v lintian >/dev/null; then
  lintian --no-tag-display-limit "$deb" >"$tmp/lintian.log" 2>&1 || true
  if grep -E '^[EW]: ' "$tmp/lintian.log"; then fail "lintian"; fi
fi
echo "install, DESTDIR and package: ok"
