#!/usr/bin/env bash
# cmake --install into a prefix (every file in place, the man page renders,
# the completion loads and completes exactly the commands and options the
# man page and each command's help list, the unit names the installed
# binary and passes systemd-analyze verify and security), into DESTDIR
# with a system prefix (the /etc files, an operator's file kept), then
# cpack -G DEB (dpkg-deb --info/--contents, the maintainer scripts,
# lintian). With DM_TEST_DPKG_INSTALL=1 (as root, on a machine given to it)
# the package is also installed with dpkg -i and purged.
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
# The completion is made from the program's own tables: it completes exactly
# the command words and leading options the man page lists (and --help), and
# after each command exactly the options that command's help lists.
man_items() { # the first word after each .TP of one section of the page
  zcat "$pfx/share/man/man1/data_manager.1.gz" | awk -v sect="$1" '
    /^\.SH / { on = ($2 == sect); next }
    on && tp { w = $2; gsub(/\\/, "", w); print w }
    { tp = ($0 == ".TP") }' | sort | tr '\n' ' '
}
commands=$(man_items COMMANDS)
[ -n "$commands" ] || fail "no commands in the man page"
[ "$(complete_words data_manager '')" = "$commands" ] ||
  fail "commands completed: $(complete_words data_manager '') man page: $commands"
leading=$( (man_items OPTIONS | tr ' ' '\n'; echo --help) | grep . | sort | tr '\n' ' ')
[ "$(complete_words data_manager -)" = "$leading" ] ||
  fail "leading options completed: $(complete_words data_manager -) man page: $leading"
for cmd in $commands; do
  [ "$cmd" = help ] && continue
  helped=$("$pfx/bin/data_manager" help "$cmd" | awk '/^Options:/ { on = 1; next } /^$/ { on = 0 }
    on && $1 ~ /^--/ { print $1 }' | sort | tr '\n' ' ')
  [ -n "$helped" ] || fail "help $cmd lists no options"
  [ "$(complete_words data_manager "$cmd" -)" = "$helped" ] ||
    fail "$cmd options completed: $(complete_words data_manager "$cmd" -) help: $helped"
  [ "$(complete_words data_manager help "${cmd:0:3}")" = "$cmd " ] || fail "help ${cmd:0:3}"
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

# 4. The package installed for real, then purged: only where that is wanted
# (DM_TEST_DPKG_INSTALL=1, as root, on a machine given to it), since it adds
# a system user and files under /usr, /etc and /var/lib.
if [ "${DM_TEST_DPKG_INSTALL:-}" = 1 ]; then
  [ "$(id -u)" = 0 ] || fail "DM_TEST_DPKG_INSTALL=1 needs root"
  ! dpkg -s data-manager >/dev/null 2>&1 || fail "data-manager is installed already"
  ! getent passwd data-manager >/dev/null || fail "a data-manager user exists already"
  trap 'dpkg --purge data-manager >/dev/null 2>&1 || true; rm -rf "$tmp"' EXIT
  dpkg -i "$deb" >"$tmp/dpkg-i.log" 2>&1 || { cat "$tmp/dpkg-i.log"; fail "dpkg -i"; }
  IFS=: read -r _ _ uid gid _ home shell < <(getent passwd data-manager) ||
    fail "no data-manager user"
  [ "$uid" -lt 1000 ] || fail "data-manager is no system user (uid $uid)"
  [ "$(getent group data-manager | cut -d: -f3)" = "$gid" ] || fail "no data-manager group"
  [ "$home" = /var/lib/data-manager ] || fail "home $home"
  case $shell in */nologin | */false) ;; *) fail "login shell $shell" ;; esac
  [ "$(stat -c '%U %a' /var/lib/data-manager)" = "data-manager 700" ] ||
    fail "home: $(stat -c '%U %a' /var/lib/data-manager)"
  [ "$(stat -c '%U:%G %a' /etc/data-manager/config.yaml)" = "root:data-manager 640" ] ||
    fail "config: $(stat -c '%U:%G %a' /etc/data-manager/config.yaml)"
  dpkg -L data-manager >"$tmp/files"
  while read -r f; do [ -e "$f" ] || fail "installed package lacks $f"; done <"$tmp/files"
  systemd-analyze verify /usr/lib/systemd/system/data-manager.service ||
    fail "systemd-analyze verify of the installed unit"
  [ "$(/usr/bin/data_manager --version)" = "$("$pfx/bin/data_manager" --version)" ] ||
    fail "installed --version: $(/usr/bin/data_manager --version)"
  dpkg --purge data-manager >"$tmp/dpkg-purge.log" 2>&1 || { cat "$tmp/dpkg-purge.log"; fail purge; }
  trap 'rm -rf "$tmp"' EXIT
  ! getent passwd data-manager >/dev/null || fail "the user is left after purge"
  ! getent group data-manager >/dev/null || fail "the group is left after purge"
  ! dpkg -s data-manager >/dev/null 2>&1 || fail "the package is still known after purge"
  # Nothing of it is left but directories that other packages own too.
  while read -r f; do
    [ "$f" = /. ] || [ ! -e "$f" ] && continue
    [ -d "$f" ] && dpkg -S "$f" >/dev/null 2>&1 && continue
    fail "left after purge: $f"
  done <"$tmp/files"
  for f in /etc/data-manager /var/lib/data-manager; do
    [ ! -e "$f" ] || fail "left after purge: $f"
  done
  echo "dpkg -i and --purge: ok"
fi
echo "install, DESTDIR and package: ok"
