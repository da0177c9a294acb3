// Partial copies: staging directories under <ml_data_dir>/.incoming that a
// fetch left without renaming them into place (it failed, was killed, or
// is still copying). They are no datasets: `list` shows them apart and
// counts them in no total, and the cleanup removes one once its dataset's
// lock is free and its last fetch attempt is older than max_age_hours.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/time.h"
#include "exec/local_listing.h"

namespace dm {

struct PartialCopy {
  std::string name;
  int64_t size_bytes = 0;
  // When its last fetch attempt began (its lock file's mtime), else when
  // the staging directory last changed.
  Time last_attempt;
  // The raw mtimes the listing saw, so a removal can tell that nothing
  // has touched the copy since.
  int64_t dir_mtime = 0;
  std::optional<int64_t> lock_mtime;
};

// Reads the records of PartialCopiesCommand, in name order; records that
// do not parse, or whose name no dataset can have, are left out.
std::vector<PartialCopy> ParsePartialCopies(std::string_view output);

// The same from the fields of each staging directory, as an in-process
// listing reads them (exec/local_listing.h): the same rules, the same
// order.
PartialCopy MakePartialCopy(std::string name, int64_t dir_mtime, std::optional<int64_t> lock_mtime,
                            int64_t bytes);
std::vector<PartialCopy> SortPartialCopies(std::vector<PartialCopy> copies);
std::vector<PartialCopy> PartialCopiesOf(std::vector<LocalStagingDir> dirs);

}  // namespace dm
