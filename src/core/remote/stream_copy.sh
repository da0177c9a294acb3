# One stream of a copy in streams, on the ML server: copies the files of
# its shard from the NAS copy into the staging directory.
#
# Set before it:
#   copy_tool     rsync or cp, as for stream_skeleton.sh
#   source_dir    rsync: "<user>@<host>:<path>/"; cp: the NAS copy's path
#   staging_dir   the staging directory, its directories made
#                 (stream_skeleton.sh)
#   nas_port      rsync: the NAS's SSH port when not 22, else empty
#   compress      rsync: yes to compress (-z), else no
#   shard_bytes   the length of the shard on the standard input
#
# Standard input: the shard, paths relative to the NAS copy each ended by
# NUL, then held open by the caller for as long as the copy may run. When
# the input ends (the caller closed it, its connection dropped or it died)
# the whole process group is killed: the copy never outlives its caller.
# rsync takes the shard with --files-from and -r (the single copy's flags
# without --progress and --delete; a listed directory is copied with all it
# holds); cp copies each path with -R --parents.
# Output: what rsync or cp print. Exit status: the copy's (a killed copy:
# 137 or none).

: "${copy_tool:?}" "${source_dir:?}" "${staging_dir:?}" "${nas_port?}" "${compress?}"
: "${shard_bytes:?}"

exec 3<&0 </dev/null
# feed_shard: prints the shard, then leaves behind a watcher that reads
# the rest of the input and, at its end, kills the process group.
feed_shard() {
  head -c "$shard_bytes" <&3
  { cat <&3 >/dev/null 2>&1; kill -KILL 0; } >/dev/null 2>&1 &
}

if [ "$copy_tool" = rsync ]; then
  if [ -n "$nas_port" ]; then set -- -e "${RSYNC_RSH:-ssh} -p $nas_port"; else set --; fi
  if [ "$compress" = yes ]; then flags=-az; else flags=-a; fi
  feed_shard | rsync "$flags" -r --files-from=- --from0 "$@" "$source_dir" "$staging_dir/" 3<&-
else
  # cp -t needs the staging directory by a path that holds from the NAS
  # copy's folder.
  staging_real=$(cd -- "$staging_dir" && pwd -P) || exit 1
  feed_shard | (cd -- "$source_dir/." && exec xargs -0r cp -R --parents -t "$staging_real" --) 3<&-
fi
