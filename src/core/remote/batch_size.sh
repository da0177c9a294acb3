# Sizes many entries of one directory with one du.
#
# Set before it:
#   sized_dir  the directory
# Positional parameters: the names of its entries.
#
# Output: per entry du reached, in argument order, one record
#   <bytes>\t<name>\0
# unbuffered and with du's complaints (lines) in the same stream, so a
# complaint stands before the record of the entry it concerns. A file
# hard-linked into two entries counts for the first only.
# Exit status: du's (1 when it could not size an entry); 1 when sized_dir
# cannot be entered.

: "${sized_dir:?}"

cd -- "$sized_dir" || exit 1
stdbuf -o0 du -sb0 -- "$@" 2>&1
