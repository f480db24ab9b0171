#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "platform/domains/DomainRecord.h"
#include "platform/error/Error.h"

namespace platform::domains {

// The file "domains.json" in a state folder, which holds every registered domain. Readers never
// see half a file: every change is written to a temporary file, flushed to disk and renamed over
// the old one, under an exclusive `flock` on "domains.lock" in the same folder, so that changes
// by concurrent processes follow one another and none is lost. A file that cannot be read or
// parsed is an error of every operation and is never overwritten; so is one that is no regular
// file, which is refused without being opened (a FIFO there is never waited on). Safe to use from
// any thread and any number of processes at once; holds no state besides the folder's path.
class DomainRegistry {
 public:
  explicit DomainRegistry(std::filesystem::path stateFolder);

  // Every registered domain in file order; none registered when the file does not exist.
  [[nodiscard]] Result<std::vector<DomainRecord>> read() const;

  // A change of the registered domains: it edits the list in place, or answers an error, in
  // which case nothing is written and that error is the answer of `update`.
  using Change = std::function<std::optional<Error>(std::vector<DomainRecord>&)>;

  // Reads the file under the lock, applies `change` once and replaces the file with the result.
  // Creates the state folder (mode 0700) only when `mayCreateFolder`; without it, a missing
  // folder is a registry with no domain, handed to `change` as such: nothing is written then,
  // and a change that leaves any domain in the list fails, since it could not be kept.
  [[nodiscard]] std::optional<Error> update(const Change& change, bool mayCreateFolder) const;

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path file() const { return folder_ / "domains.json"; }

 private:
  std::filesystem::path folder_;
};

}  // namespace platform::domains
