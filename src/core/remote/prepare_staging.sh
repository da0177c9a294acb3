# Prepares the staging directory of one dataset for its copy.
#
# Set before it:
#   ml_data_dir    the ML data directory (created when missing)
#   incoming_dir   $ml_data_dir/.incoming
#   staging_dir    $incoming_dir/<name>
#   empty_staging  yes: remove what an earlier attempt left in staging_dir
#                  (for a copy that does not rewrite every file); no: keep it
# Needs: real_dir.
#
# incoming_dir and staging_dir become directories of their own: a symbolic
# link or a file in their place fails it, nothing written.
# Output: nothing; a refusal on stderr.
# Exit status: 0 when the staging directory is ready; 1 after a refusal;
# mkdir's or find's status when they fail.

: "${ml_data_dir:?}" "${incoming_dir:?}" "${staging_dir:?}" "${empty_staging:?}"

mkdir -p -- "$ml_data_dir" || exit
real_dir "$incoming_dir"
real_dir "$staging_dir"
if [ "$empty_staging" = yes ]; then
  find "$staging_dir" -mindepth 1 -delete
fi
