# Tells whether archiving moves datasets across file systems.
#
# Set before it:
#   ml_data_dir  the ML data directory
#   archive_dir  the archive directory
#
# Output: "other" when archive_dir (or, while it does not exist, its
# nearest existing parent) lies on another file system than ml_data_dir,
# else "same".
# Exit status: 0.

: "${ml_data_dir:?}" "${archive_dir:?}"

existing=$archive_dir
while [ ! -e "$existing" ] && [ ! -L "$existing" ]; do
  existing=$(dirname -- "$existing")
done
if [ "$(stat -L -c %d -- "$ml_data_dir")" = "$(stat -L -c %d -- "$existing")" ]; then
  echo same
else
  echo other
fi
