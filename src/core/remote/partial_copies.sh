# Lists the partial copies: the staging directories under .incoming.
#
# Set before it:
#   incoming_dir  <ml_data_dir>/.incoming
#
# Output: per staging directory one record
#   <dir mtime>\t<lock mtime or ->\t<bytes>\t./<name>\0
# the lock mtime being that of its lock file <name>:lock when there is one
# (times in seconds since 1970, bytes as du -sb counts them: what it could
# read, so a part it cannot read neither spoils the record nor fails the
# listing); nothing when incoming_dir is missing or not a directory of
# its own, and no record for a staging directory gone meanwhile.
# Exit status: 0; 1 when incoming_dir cannot be entered; find's when it fails.

: "${incoming_dir:?}"

if [ ! -d "$incoming_dir" ] || [ -L "$incoming_dir" ]; then exit 0; fi
cd -- "$incoming_dir" || exit 1
# shellcheck disable=SC2016 # the inner program expands its own variables
find . -mindepth 1 -maxdepth 1 -type d -exec sh -c '
  tab=$(printf "\t")
  for staging_dir do
    dir_mtime=$(stat -c %Y -- "$staging_dir" 2>/dev/null) || continue
    lock_mtime=$(stat -c %Y -- "$staging_dir:lock" 2>/dev/null) || lock_mtime=-
    bytes=$(du -sb -- "$staging_dir" 2>/dev/null)
    bytes=${bytes%%"$tab"*}
    printf "%s\t%s\t%s\t%s\0" "$dir_mtime" "$lock_mtime" "${bytes:-0}" "$staging_dir"
  done' sh {} +
