#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/error/Error.h"
#include "platform/fileprovider/Enumerator.h"

namespace testsupport {

using namespace std::chrono_literals;

// One call that an enumerator made to an observer or an anchor handler.
struct EnumerationEvent {
  enum class Kind {
    didEnumerateItems,
    finishEnumeratingUpToPage,
    didDeleteItemsWithIdentifiers,
    didUpdateItems,
    finishEnumeratingChangesUpToSyncAnchor,
    finishEnumeratingWithError,
    anchorHandler,
  };
  Kind kind;
  platform::fileprovider::Items items;                          // didEnumerate / didUpdate
  std::vector<platform::fileprovider::ItemIdentifier> deleted;  // didDelete
  std::optional<platform::fileprovider::Bytes> anchorOrPage;    // the finishes, the handler
  bool moreComing = false;
  std::optional<platform::Error> error;
};

// Where a sequence must be delivered.
enum class Delivery {
  // On the transport's connection queue: every answer that follows a listing.
  connectionQueue,
  // On the thread that made the probe's observer, before the enumerator's call returned.
  callingThread,
};

// Hands out observers and anchor handlers, each under a name, and records every call made to
// them. faults() lists every sequence that is not one the enumerator contract allows, that ran
// on the wrong thread, that got calls after its end, or that never ended. Thread-safe.
class EnumerationProbe {
 public:
  std::shared_ptr<platform::fileprovider::EnumerationObserver> enumerationObserver(
      const std::string& name, Delivery delivery = Delivery::connectionQueue);
  std::shared_ptr<platform::fileprovider::ChangeObserver> changeObserver(
      const std::string& name, Delivery delivery = Delivery::connectionQueue);
  std::function<void(std::optional<platform::fileprovider::SyncAnchor>)> anchorHandler(
      const std::string& name, Delivery delivery = Delivery::connectionQueue);

  // The calls of `name` once its sequence has ended, waiting up to `timeout`; none when it did
  // not end in time.
  std::optional<std::vector<EnumerationEvent>> waitFor(const std::string& name,
                                                       std::chrono::milliseconds timeout = 10s);
  // Whether `name`'s sequence has ended.
  bool ended(const std::string& name) const;

  std::vector<std::string> faults() const;

  // Which kind of sequence a name belongs to (public for the observer classes).
  enum class Role { enumeration, changes, anchor };
  void record(const std::string& name, EnumerationEvent event);

 private:
  struct Record {
    Role role;
    Delivery delivery;
    std::thread::id callingThread;
    std::vector<EnumerationEvent> events;
    bool ended = false;
    std::vector<std::string> faults;
  };
  void add(const std::string& name, Role role, Delivery delivery);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Record> records_;
};

// The identifiers of items, in order.
std::vector<std::string> identifiersOf(const platform::fileprovider::Items& items);

// "didEnumerateItems [a,b]", "finish page none", "didDelete [x]", "didUpdate [a]",
// "finish anchor <hex> more false", "error <domain> <code>", "anchor <hex>" or "anchor none":
// one text per event, for comparing whole sequences. Deleted identifiers are sorted, since
// they come in no particular order.
std::vector<std::string> describe(const std::vector<EnumerationEvent>& events);

// Lower-case hexadecimal text of bytes.
std::string hex(const platform::fileprovider::Bytes& bytes);

}  // namespace testsupport
