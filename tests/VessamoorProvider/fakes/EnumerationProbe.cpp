/*
 * Records every call an enumerator makes to named observers and anchor handlers, and checks each
 * call against the allowed call sequences. The two recording observer classes and the handler
 * lambda forward each call to EnumerationProbe::record. Under the mutex, record checks the
 * delivery thread, whether the sequence has already ended, and whether the calls so far could
 * still grow into an allowed sequence. Problems are stored as fault texts instead of failing at
 * once. waitFor blocks on the condition variable until a named sequence ends, and faults()
 * collects the stored faults plus every sequence that never ended; describe and hex turn events
 * into texts for comparing whole sequences.
 */
#include "tests/VessamoorProvider/fakes/EnumerationProbe.h"

#include <algorithm>
#include <utility>

#include "platform/dispatch/SerialQueue.h"
#include "tests/VessamoorProvider/fakes/ConnectionQueue.h"

namespace testsupport {
namespace {

namespace fp = platform::fileprovider;
using Kind = EnumerationEvent::Kind;

// Each call builds an event with only its kind's fields set and moreComing false, then records it
// under this observer's name. The probe is held by reference, so it must outlive the observer.
class RecordingEnumerationObserver final : public fp::EnumerationObserver {
 public:
  RecordingEnumerationObserver(EnumerationProbe& probe, std::string name)
      : probe_(probe), name_(std::move(name)) {}
  void didEnumerateItems(fp::Items items) override {
    EnumerationEvent event{Kind::didEnumerateItems, std::move(items), {}, {}, false, {}};
    probe_.record(name_, std::move(event));
  }
  // The page goes into anchorOrPage. sequenceFault reports any page that is set, so only an empty
  // one passes.
  void finishEnumeratingUpToPage(std::optional<fp::Page> nextPage) override {
    probe_.record(name_, {Kind::finishEnumeratingUpToPage, {}, {}, std::move(nextPage), false, {}});
  }
  void finishEnumeratingWithError(platform::Error error) override {
    probe_.record(name_, {Kind::finishEnumeratingWithError, {}, {}, {}, false, std::move(error)});
  }

 private:
  EnumerationProbe& probe_;
  const std::string name_;
};

// Same recording scheme as the enumeration observer, for the change-observer calls.
class RecordingChangeObserver final : public fp::ChangeObserver {
 public:
  RecordingChangeObserver(EnumerationProbe& probe, std::string name)
      : probe_(probe), name_(std::move(name)) {}
  void didUpdateItems(fp::Items items) override {
    probe_.record(name_, {Kind::didUpdateItems, std::move(items), {}, {}, false, {}});
  }
  void didDeleteItemsWithIdentifiers(std::vector<fp::ItemIdentifier> identifiers) override {
    probe_.record(name_,
                  {Kind::didDeleteItemsWithIdentifiers, {}, std::move(identifiers), {}, false, {}});
  }
  // moreComing is kept as given so that sequenceFault can report a true value.
  void finishEnumeratingChangesUpToSyncAnchor(fp::SyncAnchor anchor, bool moreComing) override {
    probe_.record(
        name_,
        {Kind::finishEnumeratingChangesUpToSyncAnchor, {}, {}, std::move(anchor), moreComing, {}});
  }
  void finishEnumeratingWithError(platform::Error error) override {
    probe_.record(name_, {Kind::finishEnumeratingWithError, {}, {}, {}, false, std::move(error)});
  }

 private:
  EnumerationProbe& probe_;
  const std::string name_;
};

// These kinds close a sequence. An anchor handler's single call ends its sequence, and any call
// after an end is reported by record.
bool isEnd(const EnumerationEvent& event) {
  switch (event.kind) {
    case Kind::finishEnumeratingUpToPage:
    case Kind::finishEnumeratingChangesUpToSyncAnchor:
    case Kind::finishEnumeratingWithError:
    case Kind::anchorHandler:
      return true;
    default:
      return false;
  }
}

// Why the sequence so far (its last event just added) is not a prefix of an allowed one.
std::optional<std::string> sequenceFault(EnumerationProbe::Role role,
                                         const std::vector<EnumerationEvent>& events) {
  // events is never empty here, because record pushes the new event before calling this.
  const EnumerationEvent& last = events.back();
  const std::size_t position = events.size() - 1;
  // At position 0 there is no earlier call. anchorHandler stands in for it there; it matches none
  // of the kinds the checks below compare with.
  const Kind before = position > 0 ? events[position - 1].kind : Kind::anchorHandler;
  switch (role) {
    case EnumerationProbe::Role::enumeration:
      switch (last.kind) {
        case Kind::didEnumerateItems:
          if (position == 0) return std::nullopt;
          break;
        case Kind::finishEnumeratingUpToPage:
          if (last.anchorOrPage) return "finishEnumeratingUpToPage named a next page";
          // The allowed enumeration sequences are a lone finish, or one didEnumerateItems then the
          // finish. Two didEnumerateItems calls fail at position 1.
          if (position == 0 || (position == 1 && before == Kind::didEnumerateItems)) {
            return std::nullopt;
          }
          break;
        case Kind::finishEnumeratingWithError:
          if (position == 0) return std::nullopt;
          break;
        default:
          return "a change observer call on an enumeration observer";
      }
      break;
    case EnumerationProbe::Role::changes:
      switch (last.kind) {
        case Kind::didDeleteItemsWithIdentifiers:
          if (last.deleted.empty()) return "didDeleteItemsWithIdentifiers with no identifier";
          if (position == 0) return std::nullopt;
          break;
        case Kind::didUpdateItems:
          // The allowed change order is an optional delete, then an optional update, then the
          // anchor finish. For example, [didDelete, didUpdate, finish] passes at positions 1 and
          // 2, while [didDelete, finish] fails because the finish's predecessor is not didUpdate.
          if (position == 0 || (position == 1 && before == Kind::didDeleteItemsWithIdentifiers)) {
            return std::nullopt;
          }
          break;
        case Kind::finishEnumeratingChangesUpToSyncAnchor:
          if (last.moreComing) return "moreComing was true";
          if (position == 0 || before == Kind::didUpdateItems) return std::nullopt;
          break;
        case Kind::finishEnumeratingWithError:
          if (position == 0) return std::nullopt;
          break;
        default:
          return "an enumeration observer call on a change observer";
      }
      break;
    case EnumerationProbe::Role::anchor:
      // An anchor handler may be called only once.
      if (position == 0) return std::nullopt;
      break;
  }
  return "a call out of sequence";
}

}  // namespace

void EnumerationProbe::add(const std::string& name, Role role, Delivery delivery) {
  std::lock_guard lock(mutex_);
  // emplace leaves an existing record untouched. A repeated name keeps its first role and thread,
  // and only gains a fault. The current thread is stored for callingThread delivery.
  auto [it, added] =
      records_.emplace(name, Record{role, delivery, std::this_thread::get_id(), {}, false, {}});
  if (!added) it->second.faults.push_back(name + " was handed out twice");
}

std::shared_ptr<fp::EnumerationObserver> EnumerationProbe::enumerationObserver(
    const std::string& name, Delivery delivery) {
  add(name, Role::enumeration, delivery);
  return std::make_shared<RecordingEnumerationObserver>(*this, name);
}

std::shared_ptr<fp::ChangeObserver> EnumerationProbe::changeObserver(const std::string& name,
                                                                     Delivery delivery) {
  add(name, Role::changes, delivery);
  return std::make_shared<RecordingChangeObserver>(*this, name);
}

std::function<void(std::optional<fp::SyncAnchor>)> EnumerationProbe::anchorHandler(
    const std::string& name, Delivery delivery) {
  add(name, Role::anchor, delivery);
  // The lambda captures this, so the probe must outlive the handler.
  return [this, name](std::optional<fp::SyncAnchor> anchor) {
    record(name, {Kind::anchorHandler, {}, {}, std::move(anchor), false, {}});
  };
}

void EnumerationProbe::record(const std::string& name, EnumerationEvent event) {
  // The queue label is read before locking, because it describes the thread making the call.
  const bool onConnectionQueue = platform::SerialQueue::currentLabel() == kConnectionQueueLabel;
  {
    std::lock_guard lock(mutex_);
    Record& record = records_.at(name);
    // With connectionQueue delivery, any thread running on that queue passes. Otherwise the call
    // must come from the thread that asked for the observer.
    const bool rightThread = record.delivery == Delivery::connectionQueue
                                 ? onConnectionQueue
                                 : std::this_thread::get_id() == record.callingThread;
    if (!rightThread) {
      record.faults.push_back(name + ": a call on the wrong thread (wanted " +
                              (record.delivery == Delivery::connectionQueue
                                   ? "the connection queue"
                                   : "the calling thread") +
                              ")");
    }
    if (record.ended) {
      record.faults.push_back(name + ": a call after the sequence ended");
    }
    const bool end = isEnd(event);
    // The event is stored before the sequence check, which reads it as the last element.
    record.events.push_back(std::move(event));
    if (auto fault = sequenceFault(record.role, record.events)) {
      record.faults.push_back(name + ": " + *fault);
    }
    // ended latches: a later call that is not an end cannot clear it.
    record.ended = record.ended || end;
  }
  // Notifying after the lock is released lets a waiter in waitFor take the mutex at once.
  changed_.notify_all();
}

std::optional<std::vector<EnumerationEvent>> EnumerationProbe::waitFor(
    const std::string& name, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  auto found = records_.find(name);
  if (found == records_.end()) return std::nullopt;
  // The predicate rechecks ended after spurious wakeups. found stays valid while other names are
  // added, since std::map insertions do not invalidate iterators. A timeout returns nothing even
  // if some events were recorded.
  if (!changed_.wait_for(lock, timeout, [&] { return found->second.ended; })) return std::nullopt;
  return found->second.events;
}

bool EnumerationProbe::ended(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto found = records_.find(name);
  return found != records_.end() && found->second.ended;
}

std::vector<std::string> EnumerationProbe::faults() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> faults;
  for (const auto& [name, record] : records_) {
    faults.insert(faults.end(), record.faults.begin(), record.faults.end());
    // A sequence without an end call is reported here, at collection time.
    if (!record.ended) faults.push_back(name + " never ended");
  }
  return faults;
}

std::vector<std::string> identifiersOf(const fp::Items& items) {
  std::vector<std::string> identifiers;
  for (const auto& item : items) identifiers.push_back(item->itemIdentifier());
  return identifiers;
}

std::string hex(const fp::Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : bytes) {
    // High nibble first, so byte 0xa5 becomes "a5".
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

namespace {

std::string list(const std::vector<std::string>& texts) {
  std::string out = "[";
  // A comma is added only once out holds more than the opening bracket, so {"a","b"} gives
  // "[a,b]".
  for (const auto& text : texts) out += (out.size() > 1 ? "," : "") + text;
  return out + "]";
}

}  // namespace

std::vector<std::string> describe(const std::vector<EnumerationEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) {
    switch (event.kind) {
      case Kind::didEnumerateItems:
        out.push_back("didEnumerateItems " + list(identifiersOf(event.items)));
        break;
      case Kind::finishEnumeratingUpToPage:
        out.push_back("finish page " + (event.anchorOrPage ? hex(*event.anchorOrPage) : "none"));
        break;
      case Kind::didDeleteItemsWithIdentifiers: {
        // A sorted copy is used so that the stored event keeps its order.
        auto sorted = event.deleted;
        std::sort(sorted.begin(), sorted.end());
        out.push_back("didDelete " + list(sorted));
        break;
      }
      case Kind::didUpdateItems:
        out.push_back("didUpdate " + list(identifiersOf(event.items)));
        break;
      case Kind::finishEnumeratingChangesUpToSyncAnchor:
        // A missing anchor prints as empty hex text.
        out.push_back("finish anchor " + hex(event.anchorOrPage.value_or(fp::Bytes{})) + " more " +
                      (event.moreComing ? "true" : "false"));
        break;
      case Kind::finishEnumeratingWithError:
        // Error events always carry the error, because both observers set it for this kind.
        out.push_back("error " + event.error->domain() + " " + std::to_string(event.error->code()));
        break;
      case Kind::anchorHandler:
        out.push_back("anchor " + (event.anchorOrPage ? hex(*event.anchorOrPage) : "none"));
        break;
    }
  }
  return out;
}

}  // namespace testsupport
