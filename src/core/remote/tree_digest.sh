# Prints one digest of a directory tree: equal trees on two hosts print
# the same digest.
#
# Set before it:
#   tree       the directory (entered through a symbolic link)
#   checksums  yes: the digest covers every file's content as well; no: not
#
# The digest is the MD5 of the sorted list of the tree's paths with their
# types, the sizes of its files and the targets of its links (and, with
# checksums, of the sorted MD5 sums of its files). Directory sizes, which
# differ between file systems, and times are left out.
# Output: "<32 hex digits>  -" and a line break.
# Exit status: 0; 1 when the tree cannot be entered (nothing printed).

: "${tree:?}" "${checksums:?}"

cd -- "$tree" || exit 1
{
  find . -mindepth 1 \( -type d -printf 'd %P\0' \) -o \( -type l -printf 'l %P -> %l\0' \) \
    -o -printf '%y %s %P\0' | LC_ALL=C sort -z
  if [ "$checksums" = yes ]; then
    # md5sum escapes a path with a line break, so its lines sort whole.
    find . -type f -print0 | xargs -0r -P 4 -n 32 md5sum -- | LC_ALL=C sort
  fi
} | md5sum
