# Removes one partial copy, but only while it is what the listing saw.
#
# Set before it:
#   staging_dir  <ml_data_dir>/.incoming/<name>
#   dir_mtime    its mtime as the listing saw it (seconds since 1970)
#   lock_file    $staging_dir:lock
#   lock_mtime   the lock file's mtime as the listing saw it; empty: the
#                listing saw no lock file, and it is not looked at
#
# It removes staging_dir only while it is a directory of its own whose
# mtime (and its lock file's, when lock_mtime is given) is unchanged.
# Output: "removed" once it removed it; nothing otherwise.
# Exit status: 0.

: "${staging_dir:?}" "${dir_mtime:?}" "${lock_file:?}" "${lock_mtime?}"

if [ -d "$staging_dir" ] && [ ! -L "$staging_dir" ] &&
  [ "$(stat -c %Y -- "$staging_dir")" = "$dir_mtime" ] &&
  { [ -z "$lock_mtime" ] || [ "$(stat -c %Y -- "$lock_file")" = "$lock_mtime" ]; } &&
  rm -rf -- "$staging_dir"; then
  echo removed
fi
exit 0
