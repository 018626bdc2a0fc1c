// The parts of a search that do not depend on the index's type.
#include "engine/search.h"

namespace torvinex {

// Matches by id, not by position or zero distance, since a duplicate of the item may come first.
// The search asks for `wanted` + 1 entries: with self 7 and wanted 2, ids {4, 7, 9} keep 4 and 9,
// while {4, 5, 9} stop after 5.
int drop_self(int32_t self, const std::vector<int32_t>& ids, const std::vector<float>& distances,
              int wanted, int32_t* kept_ids, double* kept_distances) {
  int kept = 0;
  for (size_t entry = 0; entry < ids.size() && kept < wanted; ++entry) {
    if (ids[entry] == self) continue;
    kept_ids[kept] = ids[entry];
    kept_distances[kept] = static_cast<double>(distances[entry]);
    ++kept;
  }
  return kept;
}

void stop_search_row(const SearchJob& job, uint64_t r, const std::string& message,
                     const char* advice) {
  // source_row() counts from 0, so source row 0 is reported as row 1.
  const unsigned long long row = static_cast<unsigned long long>(job.rows.source_row(r)) + 1;
  const char* what = job.rows.queries == nullptr ? "indexed row" : "query row";
  if (!job.name_failed_row) fail("%s%s", message, advice);
  fail("%s (%s %llu)%s", message.c_str(), what, row, advice);
}

}  // namespace torvinex
