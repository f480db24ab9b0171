/*
 * Adds ids to a map of disjoint runs. A new id either joins the run ending just below it, the run
 * starting just above it, both of them, or starts a run of its own.
 */
#include "platform/systemchannel/internal/CallIdSet.h"

#include <limits>

namespace platform::fileprovider {

bool CallIdSet::insert(std::int64_t id) {
  auto after = runs_.upper_bound(id);  // the first run that starts past id
  auto before = after == runs_.begin() ? runs_.end() : std::prev(after);
  if (before != runs_.end() && before->second >= id) return false;
  // The min and max checks keep id - 1 and id + 1 from overflowing at the ends of the range.
  const bool joinsBefore = before != runs_.end() &&
                           id != std::numeric_limits<std::int64_t>::min() &&
                           before->second == id - 1;
  const bool joinsAfter = after != runs_.end() && id != std::numeric_limits<std::int64_t>::max() &&
                          after->first == id + 1;
  // Example: inserting 5 between runs 1..4 and 6..9 leaves one run, 1..9.
  if (joinsBefore && joinsAfter) {
    before->second = after->second;
    runs_.erase(after);
  } else if (joinsBefore) {
    before->second = id;
  } else if (joinsAfter) {
    // A map key cannot change, so the run after id is erased and put back starting at id.
    const auto last = after->second;
    runs_.erase(after);
    runs_.emplace(id, last);
  } else {
    runs_.emplace(id, id);
  }
  return true;
}

}  // namespace platform::fileprovider
