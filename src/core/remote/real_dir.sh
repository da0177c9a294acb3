# A function that programs needing it get ahead of their own text.
#
# real_dir <dir>: makes <dir>, whose parent exists, a directory of its own.
# It creates <dir> when missing, and ends the program with status 1,
# printing "refusing to use <dir>: not a directory" on stderr, when a
# symbolic link or anything but a directory stands there. Once the
# directory stands it runs shell built-ins only: it runs before every fetch.
real_dir() {
  [ -d "$1" ] || mkdir -- "$1" 2>/dev/null
  if [ ! -d "$1" ] || [ -L "$1" ]; then
    printf 'refusing to use %s: not a directory\n' "$1" >&2
    exit 1
  fi
}
