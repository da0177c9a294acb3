# Archives datasets within one file system in a single process: the part
# of archive_batch.sh that locks and moves each dataset, without an flock
# per dataset or a subshell per group. archive_batch.sh runs it with
#   perl -e "$archive_mover" -- <ml_data_dir> <stamp_dir> <incoming_dir>
#        <listing_marker> <name>...
# after it has made the folders real directories and the listing marker
# (empty: no listing time); the archive is on the data directory's file
# system.
#
# Each dataset, as archive_batch.sh would: its lock file
# <incoming_dir>/<name>:lock (a symbolic link refused, created when
# missing) is locked with flock(2) without waiting; a lock held by another
# leaves it alone (L), and so does a lock file that was there and is newer
# than the marker (U, a fetch since the listing). Those it holds move
# together with one `mv -n` into <stamp_dir>, a name taken there by
# `mv -T` into the first free <stamp_dir>.<k>, and each is reported once
# the file system shows where it is, before its lock is let go.
#
# Output: the records of archive_batch.sh (O, F, L, U), each field ended
# by NUL, one per name.
# Exit status: 0 once every name is reported; 3 when this perl lacks what
# the program needs (archive_batch.sh then does the work itself), before
# any output.
use strict;
use warnings;

BEGIN {
  eval {
    require Fcntl;
    Fcntl->import(qw(:flock O_CREAT O_EXCL O_RDONLY O_WRONLY));
    1;
  } or exit 3;
}

my ($ml_data_dir, $stamp_dir, $incoming_dir, $listing_marker, @names) = @ARGV;
defined $listing_marker or exit 3;

# At most this many locks are held at once, well within a descriptor limit.
my $locks_at_once = 256;

binmode STDOUT;

sub report { print map { "$_\0" } @_; }

sub exists_here { my ($path) = @_; return -e $path || -l $path; }

# Whether the open lock file was changed after the marker, to the
# nanosecond: the whole seconds decide when they differ, test(1) when
# they are the same.
sub newer_than_marker {
  my ($lock, $lock_file) = @_;
  my $lock_seconds = (stat $lock)[9];
  my $marker_seconds = (stat $listing_marker)[9];
  return 0 unless defined $lock_seconds && defined $marker_seconds;
  return $lock_seconds > $marker_seconds if $lock_seconds != $marker_seconds;
  return system('test', $lock_file, '-nt', $listing_marker) == 0;
}

# Runs a command with its standard output and errors collected, in the
# data directory; returns them without the trailing line breaks.
sub output_of {
  my @command = @_;
  my $pid = open(my $from, '-|');
  return "cannot run $command[0]: $!" unless defined $pid;
  if ($pid == 0) {
    open(STDERR, '>&', \*STDOUT);
    chdir $ml_data_dir or do { print "cannot enter $ml_data_dir: $!\n"; exit 1; };
    exec { $command[0] } @command or do { print "cannot run $command[0]: $!\n"; exit 127; };
  }
  local $/;
  my $output = <$from>;
  close $from;
  $output = '' unless defined $output;
  $output =~ s/\n+\z//;
  return $output;
}

# report_move <name> <folder> <k> [<error>]: O when <name> stands in
# <folder> and no longer in the data directory, else F with <error>.
sub report_move {
  my ($name, $folder, $k, $error) = @_;
  if (exists_here("$folder/$name") && !exists_here("$ml_data_dir/$name")) {
    report('O', $name, $k);
  } else {
    report('F', $name, defined $error && $error ne '' ? $error : 'not moved');
  }
}

# The first k from 1 whose folder <stamp_dir>.<k> is a directory without
# <name>, or can become one; creates that folder.
sub next_free_folder {
  my ($name) = @_;
  my $k = 1;
  $k++ while exists_here("$stamp_dir.$k/$name") || -l "$stamp_dir.$k" ||
    (exists_here("$stamp_dir.$k") && !-d "$stamp_dir.$k");
  mkdir "$stamp_dir.$k" unless -l "$stamp_dir.$k";
  return $k;
}

while (@names) {
  my @part = splice(@names, 0, $locks_at_once);
  my (@held, @locks);
  for my $name (@part) {
    next if $name eq '';
    my $lock_file = "$incoming_dir/$name:lock";
    if (-l $lock_file) {
      report('F', $name, "refusing to use $lock_file: a symbolic link");
      next;
    }
    # Only a lock file that was there may tell of a fetch since the
    # listing; one made here never was touched.
    my $lock_was_there = 1;
    if (sysopen(my $made, $lock_file, O_WRONLY() | O_CREAT() | O_EXCL())) {
      $lock_was_there = 0;
      close $made;
    }
    my $lock;
    if (!sysopen($lock, $lock_file, O_RDONLY())) {
      report('F', $name, "cannot open $lock_file");
      next;
    }
    if (!flock($lock, LOCK_EX() | LOCK_NB())) {
      if ($!{EWOULDBLOCK}) {
        report('L', $name);
      } else {
        report('F', $name, "cannot lock $lock_file");
      }
      next;
    }
    if ($lock_was_there && $listing_marker ne '' && newer_than_marker($lock, $lock_file)) {
      report('U', $name);
      next;
    }
    push @held, $name;
    push @locks, $lock;
  }
  next unless @held;
  my $group_error = output_of('mv', '-n', '-t', $stamp_dir, '--', @held);
  for my $name (@held) {
    if (!exists_here("$ml_data_dir/$name")) {
      report_move($name, $stamp_dir, 0);
    } elsif (exists_here("$stamp_dir/$name")) {
      my $k = next_free_folder($name);
      my $error = output_of('mv', '-T', '--', "$ml_data_dir/$name", "$stamp_dir.$k/$name");
      report_move($name, "$stamp_dir.$k", $k, $error);
    } else {
      report('F', $name, $group_error ne '' ? $group_error : 'not moved');
    }
  }
  # Closing the descriptors lets the locks go.
  close $_ for @locks;
}
exit 0;
