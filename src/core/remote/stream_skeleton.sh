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
#
# With rsync it first removes from staging what the NAS copy lacks (what
# --delete does for a copy in one stream: an rsync that may only delete),
# then copies the directories alone. With cp the directories are made
# with mkdir -p (modes from the umask).
# Output: what rsync or mkdir print. Exit status: 0 once every directory
# stands, else the failing command's.

: "${copy_tool:?}" "${source_dir:?}" "${staging_dir:?}" "${nas_port?}"

if [ "$copy_tool" = rsync ]; then
  # The login's own RSYNC_RSH (or ssh) with the port: a command and
  # options set there are kept.
  if [ -n "$nas_port" ]; then set -- -e "${RSYNC_RSH:-ssh} -p $nas_port"; else set --; fi
  # --existing --ignore-existing transfers nothing: it only deletes.
  rsync -r --delete --existing --ignore-existing "$@" "$source_dir" "$staging_dir/" &&
    rsync -a -f'+ */' -f'- *' "$@" "$source_dir" "$staging_dir/"
else
  (cd -- "$source_dir/." && find . -mindepth 1 -type d -printf '%P\0') |
    (cd -- "$staging_dir" && xargs -0r mkdir -p --)
fi
