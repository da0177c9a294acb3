# Holds the lock of one dataset for as long as it lives.
#
# Set before it:
#   ml_data_dir    the ML data directory (created when missing)
#   incoming_dir   $ml_data_dir/.incoming (made a directory of its own: real_dir)
#   lock_file      $incoming_dir/<name>:lock (created when missing)
#   wait_for_lock  yes: wait while another holds the lock; no: give up
#   wait_seconds   with wait_for_lock=yes, the longest wait in seconds
#                  ("12.500"); empty: no limit
# Needs: real_dir.
#
# It takes an exclusive flock(1) on the lock file (never through a symbolic
# link), prints "locked" and reads its standard input until end of file:
# the kernel frees the lock when the caller closes that input, its
# connection drops or it dies. Once it holds the lock after waiting for it
# (a fetch), it touches the lock file, whose mtime so tells when the
# dataset's last fetch attempt began.
#
# Output, one line each: "waiting" when it starts to wait; then "locked"
# once it holds the lock, "held" when another holds it and it does not
# wait, or "timeout" when the wait ran out.
# Exit status: 0 after "held", or once its input ends; 1 after "timeout"
# or a refusal on stderr (a symbolic link or a file in the way); flock's
# own status on any other failure of flock.

: "${ml_data_dir:?}" "${incoming_dir:?}" "${lock_file:?}" "${wait_for_lock:?}" "${wait_seconds?}"

[ -d "$ml_data_dir" ] || mkdir -p -- "$ml_data_dir" || exit
real_dir "$incoming_dir"
if [ -L "$lock_file" ]; then
  printf 'refusing to use %s: a symbolic link\n' "$lock_file" >&2
  exit 1
fi
# Under noclobber the redirection only ever creates a new file.
[ -e "$lock_file" ] || (set -C; : >"$lock_file") 2>/dev/null
exec 9<"$lock_file"

# flock exits 75 when the lock is held (or the wait ran out), so that any
# other failure (flock missing, a bad descriptor) stays a failure.
flock -n -E 75 9
lock_status=$?
if [ "$lock_status" -eq 75 ]; then
  if [ "$wait_for_lock" != yes ]; then
    echo held
    exit 0
  fi
  echo waiting
  if [ -n "$wait_seconds" ]; then
    flock -E 75 -w "$wait_seconds" 9
  else
    flock -E 75 9
  fi
  lock_status=$?
  if [ "$lock_status" -eq 75 ]; then
    echo timeout
    exit 1
  fi
fi
[ "$lock_status" -eq 0 ] || exit "$lock_status"
# A fetch's lock file keeps the time of its last attempt: the age of a
# partial copy.
[ "$wait_for_lock" != yes ] || touch -c -- "$lock_file"
echo locked
exec cat >/dev/null
