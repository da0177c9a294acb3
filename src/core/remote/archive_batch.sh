# Archives datasets of the ML data directory, each one under its lock.
#
# Set before it:
#   ml_data_dir  the ML data directory
#   archive_dir  the archive directory
#   stamp        the name of this cleanup's archive folder (UTC YYYYMMDD-HHMMSS)
#   listed_at    the ML server's clock, "<seconds>.<nanoseconds>", taken before
#                the cleanup read the datasets and their holders; or empty
#   archive_mover  the text of archive_mover.pl, or empty
# Positional parameters: the names of the datasets.
#
# Each dataset moves from $ml_data_dir/<name> to $archive_dir/$stamp/<name>
# or, when that name is taken there, to the first $archive_dir/$stamp.<k>/<name>
# (k = 1, 2, ...) that is free, so an archive never lands inside another.
# On one file system it moves by rename. Across file systems it is copied
# into $archive_dir/.incoming/<name>, renamed into place there, then renamed
# away to $ml_data_dir/.incoming/.leaving-<pid>/<name> and removed there: no
# end ever shows a part of it. The archive directory and every folder used
# must be real directories: a symbolic link or a file in their place fails
# the whole batch before anything moves. A dataset whose lock is held, or
# whose lock file a fetch touched since listed_at, stays where it is.
# Within one file system, where perl is at hand, archive_mover.pl does the
# locking and moving of all the names in one process; without perl this
# program does it, with an flock per dataset and an mv per six.
#
# Output: one record per name, its fields each ended by NUL:
#   O <name> <k>        moved into $stamp (k = 0) or $stamp.<k>
#   F <name> <message>  not moved, for the reason given
#   L <name>            not moved: its lock is held
#   U <name>            not moved: a fetch found it present since listed_at
# or one record "E <message>": the batch failed as a whole, and the names
# it has not reported on stay where they are.
# Exit status: 0 once every name is reported, 1 after an E record.

: "${ml_data_dir:?}" "${archive_dir:?}" "${stamp:?}" "${listed_at?}" "${archive_mover?}"

report() { printf '%s\0' "$@"; }
fail_batch() {
  report E "$1"
  exit 1
}
is_real_dir() { [ -d "$1" ] && [ ! -L "$1" ]; }
exists() { [ -e "$1" ] || [ -L "$1" ]; }
make_real_dir() {
  [ -L "$1" ] || mkdir -p -- "$1" 2>/dev/null
  is_real_dir "$1" || fail_batch "refusing to use $1: not a directory"
}

case $ml_data_dir in /*) ;; *) ml_data_dir=$PWD/$ml_data_dir ;; esac
case $archive_dir in /*) ;; *) archive_dir=$PWD/$archive_dir ;; esac
incoming_dir=$ml_data_dir/.incoming
stamp_dir=$archive_dir/$stamp
make_real_dir "$incoming_dir"
make_real_dir "$archive_dir"
make_real_dir "$stamp_dir"

# A lock file that a fetch touched after the listing is newer than this
# marker, which bears the listing's time.
listing_marker=
if [ -n "$listed_at" ]; then
  listing_marker=$incoming_dir/.listed-$$
  rm -f -- "$listing_marker"
  touch -d "@$listed_at" -- "$listing_marker" 2>/dev/null ||
    fail_batch "cannot write $listing_marker"
fi

across_file_systems=no
if [ "$(stat -L -c %d -- "$ml_data_dir")" != "$(stat -c %d -- "$archive_dir")" ]; then
  across_file_systems=yes
  archive_staging=$archive_dir/.incoming
  leaving_dir=$incoming_dir/.leaving-$$
  make_real_dir "$archive_staging"
  make_real_dir "$leaving_dir"
fi
# Redirections create files only where none stands (lock_and_move).
set -C

# report_move <name> <folder> <k> [<error>]: reports <name> moved into
# <folder> (number <k>) when it stands there and no longer in the data
# directory, else not moved with <error>.
report_move() {
  if exists "$2/$1" && ! exists "$ml_data_dir/$1"; then
    report O "$1" "$3"
  else
    report F "$1" "${4:-not moved}"
  fi
}

# move_one <name> <folder> <k> [<staged>]: moves one dataset into <folder>
# and reports it; across file systems <staged> = yes says that its copy
# already stands in $archive_staging.
move_one() {
  if [ "$across_file_systems" = no ]; then
    move_error=$(mv -T -- "$ml_data_dir/$1" "$2/$1" 2>&1)
  else
    if [ "${4:-no}" != yes ]; then
      rm -rf -- "${archive_staging:?}/$1"
      if ! move_error=$(cp -a -- "$ml_data_dir/$1" "$archive_staging/$1" 2>&1); then
        rm -rf -- "${archive_staging:?}/$1"
        report_move "$1" "$2" "$3" "$move_error"
        return
      fi
    fi
    rm -rf -- "${leaving_dir:?}/$1"
    if move_error=$(mv -T -- "$archive_staging/$1" "$2/$1" 2>&1); then
      if move_error=$(mv -T -- "$ml_data_dir/$1" "$leaving_dir/$1" 2>&1); then
        rm -rf -- "${leaving_dir:?}/$1"
      else
        mv -T -- "$2/$1" "$archive_staging/$1" && rm -rf -- "${archive_staging:?}/$1"
      fi
    else
      rm -rf -- "${archive_staging:?}/$1"
    fi
  fi
  report_move "$1" "$2" "$3" "$move_error"
}

# next_free_folder <name>: sets folder_number to the first k from 1 whose
# folder $stamp_dir.<k> is a directory without <name>, or can become one,
# and creates that folder.
next_free_folder() {
  folder_number=1
  while exists "$stamp_dir.$folder_number/$1" || [ -L "$stamp_dir.$folder_number" ] ||
    { exists "$stamp_dir.$folder_number" && [ ! -d "$stamp_dir.$folder_number" ]; }; do
    folder_number=$((folder_number + 1))
  done
  [ -L "$stamp_dir.$folder_number" ] || mkdir -p -- "$stamp_dir.$folder_number" 2>/dev/null
}

# move_locked <name>...: moves datasets whose locks this program holds,
# together where it can; a name already taken in $stamp_dir goes to a
# fresh folder.
move_locked() {
  if [ "$across_file_systems" = no ]; then
    group_error=$(cd -- "$ml_data_dir" && mv -n -t "$stamp_dir" -- "$@" 2>&1)
    for name do
      if ! exists "$ml_data_dir/$name"; then
        report_move "$name" "$stamp_dir" 0
      elif exists "$stamp_dir/$name"; then
        next_free_folder "$name"
        move_one "$name" "$stamp_dir.$folder_number" "$folder_number"
      else
        report F "$name" "${group_error:-not moved}"
      fi
    done
  else
    (cd -- "$archive_staging" && rm -rf -- "$@")
    if (cd -- "$ml_data_dir" && cp -a -t "$archive_staging" -- "$@") >/dev/null 2>&1; then
      staged=yes
    else
      staged=no
      (cd -- "$archive_staging" && rm -rf -- "$@")
    fi
    for name do
      if exists "$stamp_dir/$name"; then
        next_free_folder "$name"
        move_one "$name" "$stamp_dir.$folder_number" "$folder_number" "$staged"
      else
        move_one "$name" "$stamp_dir" 0 "$staged"
      fi
    done
  fi
}

# lock_and_move <name>...: takes the lock of each of up to six names (an
# empty one is no name) on a descriptor of its own, 3 to 8, moves those it
# holds, and lets the locks go.
lock_and_move() {
  name_count=$#
  lock_fd=2
  for name do
    [ -n "$name" ] || continue
    lock_fd=$((lock_fd + 1))
    lock_file=$incoming_dir/$name:lock
    if [ -L "$lock_file" ]; then
      report F "$name" "refusing to use $lock_file: a symbolic link"
      continue
    fi
    # Under noclobber this creates a missing lock file only; one that was
    # there may tell of a fetch since the listing.
    if true 2>/dev/null >"$lock_file"; then lock_was_there=no; else lock_was_there=yes; fi
    if ! command eval "exec $lock_fd<\"\$lock_file\"" 2>/dev/null; then
      report F "$name" "cannot open $lock_file"
      continue
    fi
    flock -n -E 75 "$lock_fd"
    lock_status=$?
    if [ "$lock_status" = 0 ]; then
      # -nt, not in POSIX, is known to the test of dash, bash and busybox.
      # shellcheck disable=SC3013
      if [ "$lock_was_there" = yes ] && [ -n "$listing_marker" ] &&
        [ "/dev/fd/$lock_fd" -nt "$listing_marker" ]; then
        report U "$name"
      else
        set -- "$@" "$name"
      fi
    elif [ "$lock_status" = 75 ]; then
      report L "$name"
    else
      report F "$name" "cannot lock $lock_file"
    fi
  done
  shift "$name_count"
  [ $# = 0 ] || move_locked "$@"
  exec 3<&- 4<&- 5<&- 6<&- 7<&- 8<&-
}

if [ "$across_file_systems" = no ] && [ -n "$archive_mover" ] &&
  command -v perl >/dev/null 2>&1; then
  perl -e "$archive_mover" -- "$ml_data_dir" "$stamp_dir" "$incoming_dir" "$listing_marker" "$@"
  mover_status=$?
  if [ "$mover_status" = 0 ]; then
    set --
  elif [ "$mover_status" != 3 ]; then
    [ -z "$listing_marker" ] || rm -f -- "$listing_marker"
    fail_batch "the archive mover failed with status $mover_status"
  fi
fi
while [ $# -gt 0 ]; do
  lock_and_move "$1" "${2-}" "${3-}" "${4-}" "${5-}" "${6-}"
  if [ $# -ge 6 ]; then shift 6; else shift $#; fi
done
[ "$across_file_systems" = no ] || rmdir -- "$leaving_dir" 2>/dev/null
[ -z "$listing_marker" ] || rm -f -- "$listing_marker"
exit 0
