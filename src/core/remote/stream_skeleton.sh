# The first step of a copy in streams, on the ML server: makes every
# directory of the NAS copy in the staging directory, so that the streams
# that follow only copy files into folders that stand.
#
# Set before it:
#   copy_tool     rsync: pull from the NAS over its SSH login; cp: copy from
#                 a directory this host sees
#   source_dir    rsync: the NAS copy as rsync names it, "<user>@<host>:<path>/";
#                 cp: the NAS copy's path
#   staging_dir   the staging directory (it stands: prepare_staging)
#   nas_port      rsync: the NAS's SSH port when not 22, else empty
#   dirs_bytes    the length of the directory list on the standard input
#
# Standard input: the NAS copy's directories, paths relative to it each
# ended by NUL, parents first; then held open by the caller for as long as
# the step may run. When the input ends (the caller closed it, its
# connection dropped or it died) the whole process group is killed.
#
# The directories are made with mkdir -p (modes from the umask; the
# streams' rsync sets theirs). Only with rsync, and only when staging
# held something before (an earlier attempt's files) or a directory could
# not be made (a file of that name in the way), does it ask the NAS: when
# mkdir failed, an rsync copies the directories alone (replacing what
# stood in their way); then an rsync that may only delete removes from
# staging what the NAS copy lacks (what --delete does for a copy in one
# stream).
# Output: what mkdir or rsync print. Exit status: 0 once every directory
# stands, else the failing command's.

: "${copy_tool:?}" "${source_dir:?}" "${staging_dir:?}" "${nas_port?}" "${dirs_bytes:?}"

exec 3<&0 </dev/null
fresh=yes
if [ -n "$(find "$staging_dir" -mindepth 1 -maxdepth 1 -print -quit)" ]; then fresh=no; fi
# The list is read before the watcher takes the rest of the input; the
# directories are made from it at once, on this host alone.
head -c "$dirs_bytes" <&3 | (cd -- "$staging_dir" && xargs -0r mkdir -p --)
made=$?
{ cat <&3 >/dev/null 2>&1; kill -KILL 0; } >/dev/null 2>&1 &
exec 3<&-

if [ "$copy_tool" = rsync ] && { [ "$fresh" = no ] || [ "$made" -ne 0 ]; }; then
  # The login's own RSYNC_RSH (or ssh) with the port: a command and
  # options set there are kept.
  if [ -n "$nas_port" ]; then set -- -e "${RSYNC_RSH:-ssh} -p $nas_port"; else set --; fi
  # --existing --ignore-existing transfers nothing: it only deletes.
  # The directories first when mkdir failed: this rsync replaces what
  # stands in their way, which the deleting one would only fail on.
  { [ "$made" -eq 0 ] || rsync -a -f'+ */' -f'- *' "$@" "$source_dir" "$staging_dir/"; } &&
    rsync -r --delete --existing --ignore-existing "$@" "$source_dir" "$staging_dir/"
else
  exit "$made"
fi
