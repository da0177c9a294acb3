# Prints the stamp of a directory tree, under which a digest of the tree
# is cached: any write, rename, removal or time reset anywhere in the tree
# moves it.
#
# Set before it:
#   tree  the directory (entered through a symbolic link)
#
# Output: "<newest change> <bytes> <age>" and a line break: the latest
# modification or status-change time of any entry of the tree, the
# directory itself included (seconds since 1970, to the microsecond), the
# sum of the sizes find reports, and the seconds from that change to the
# host's clock now.
# Exit status: 0, or 1 when the tree cannot be entered; nothing is
# printed when find fails on a part of the tree.

: "${tree:?}"

cd -- "$tree" || exit 1
now=$(date +%s.%N)
{ find . -printf '%T@ %C@ %s\n' || echo failed; } | awk -v now="$now" '
  BEGIN { newest = 0; bytes = 0 }
  $1 == "failed" { bad = 1; next }
  {
    if ($1 + 0 > newest) newest = $1 + 0
    if ($2 + 0 > newest) newest = $2 + 0
    bytes += $3
  }
  END { if (NR > 0 && !bad) printf "%.6f %.0f %.6f\n", newest, bytes, now - newest }'
