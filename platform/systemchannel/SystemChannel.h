#pragma once

// The system channel: how the system stand-in runs an extension as a program and calls it.
//
// The system writes calls to the program's standard input and reads answers and events from its
// standard output, one compact JSON object per line in each direction. Every call carries a
// number "id", unique among the calls the system has made, and a "call" word; every answer and
// event carries the id of its call. The calls, their members and their answers:
//
//   init                 domain {identifier, displayName}         {"id","done":true}
//   item                 identifier, request                      {"id","item"} | {"id","error"}
//   enumerator           container, request                       {"id","enumerator":<handle>}
//   enumerateItems       enumerator, page (base64, optional)      events, then an end event
//   enumerateChanges     enumerator, anchor (base64)              events, then an end event
//   currentSyncAnchor    enumerator                               {"id","anchor":<base64|null>}
//   invalidateEnumerator enumerator                               {"id","done":true}
//   fetchContents        identifier, version (opt.), request      {"id","url","item"} | error
//   createItem           template, fields, contents (a path, opt.), options, request
//                                      {"id","item","fields","shouldFetchContent","error"}
//   modifyItem           item, baseVersion (opt.), changedFields, contents (opt.), options,
//                        request                                  as createItem
//   deleteItem           identifier, baseVersion (opt.), options, request
//                                                                 {"id"} | {"id","error"}
//   progress             target (the id of an earlier call)       {"id","total","completed",
//                                                                  "cancelled"}
//   cancel               target                                   {"id","done":true}
//   invalidate           (none)                                   {"id","done":true}
//
// A request is {"isSystemRequest":bool,"isFileViewerRequest":bool}; versions are
// {"contentVersion":<base64>,"metadataVersion":<base64>}; items and errors have the forms of
// ItemJson.h and ErrorJson.h; "url" is a file URL ("file:///tmp/A%20B"); members left out of an
// answer are those the extension gave none for. Enumeration events are {"id","event":<name>,...}
// with the observer's call names: didEnumerateItems (items), didDeleteItemsWithIdentifiers
// (identifiers), didUpdateItems (items), and the end events finishEnumeratingUpToPage (page:
// base64 or null), finishEnumeratingChangesUpToSyncAnchor (anchor, moreComing) and
// finishEnumeratingWithError (error).
//
// A line that is not a call the channel understands is answered with
// {"id":<its id or null>,"error":{"domain":"SystemChannel","code":<ChannelFaultCode>,...}} and
// the channel goes on. See ChannelFault.h for the codes.
//
// Every call is answered exactly once (an enumeration: ended exactly once): a call whose
// completion handler or observer the extension lets go of without answering is answered with
// the "unanswered" fault.

#include <cstddef>
#include <functional>
#include <memory>

#include "platform/fd/UniqueFd.h"
#include "platform/fileprovider/Domain.h"
#include "platform/fileprovider/ReplicatedExtension.h"

namespace platform::fileprovider {

// Makes the extension for the domain of an `init` call. Runs on the thread that reads the
// channel, before the next line is read, so it should return promptly.
using ExtensionFactory = std::function<std::shared_ptr<ReplicatedExtension>(const Domain& domain)>;

struct SystemChannelSettings {
  // Threads that make calls into the extension at most (see internal/CallWorkers.h): as many calls
  // can block at once before the ones behind them wait. Each thread costs a stack and, with glibc,
  // soon a malloc arena of its own, so a long run's resident memory grows with their number.
  std::size_t maxCallThreads = 8;
  // Calls read but not yet started at most; reading waits beyond.
  std::size_t maxWaitingCalls = 4096;
  // Calls accepted and not yet answered at most; reading waits beyond, so that calls sent faster
  // than they are answered wait in the system's pipe, not in memory.
  std::size_t maxCallsInFlight = 4096;
  // Finished calls whose progress stays available to `progress` and `cancel`.
  std::size_t keptFinishedProgress = 4096;
  // A longer input line is refused without being kept.
  std::size_t maxLineBytes = std::size_t{1} << 30;
  // Answers and events waiting to be written (given and not yet written) at most, by count and by
  // bytes; answering waits beyond either, in turn, so that a system that reads slowly or not at
  // all holds up the extension's answers, not the program's memory.
  std::size_t maxQueuedOutputLines = 1024;
  // An answer weighs its line's length, or, while it is still to be made, an estimate of what it
  // holds: about 256 bytes, plus about 320 bytes and the length of its identifier, parent and
  // filename for each item it carries (see internal/ChannelWriter.h and ItemJson.h). 64 MiB is a
  // hundred listings of 2,000 items waiting: far more than keeps the writer busy while the system
  // reads (a pipe holds 64 KiB), and a small part of what the program may take while the system
  // does not read. An answer heavier than the bound alone is still taken once nothing waits.
  std::size_t maxQueuedOutputBytes = std::size_t{64} << 20;
  // Threads that encode answers beside the writer's own while they take long (see
  // internal/LineMakers.h): with many calls in flight, one thread encoding every listing would
  // bound the channel.
  std::size_t lineMakerThreads = 3;
};

// One channel: reads calls, makes them on worker threads, writes answers to its output.
//
// Threading: `serve` runs on the caller's thread and reads until the input ends; the factory,
// `init` and the checks of every line run there too, so that calls are refused or accepted in
// the order they came. Each accepted call then runs on a worker thread (internal/CallWorkers.h);
// its answer is handed over on whichever thread the extension completes it, and encoded and
// written on the writer's threads (internal/ChannelWriter.h), so the extension's queues do not
// wait for the system, unless the answers waiting to be written are at their bounds
// (maxQueuedOutputLines, maxQueuedOutputBytes): then the handing over waits for room.
class SystemChannel {
 public:
  // `output`: where answers go; owned, and kept open while any call may still answer.
  SystemChannel(ExtensionFactory factory, UniqueFd output, SystemChannelSettings settings = {});
  // Waits for the calls already started to return (not for their answers), and for the
  // answers written so far to reach the output. For tests: the program never destroys its
  // channel.
  ~SystemChannel();
  SystemChannel(const SystemChannel&) = delete;
  SystemChannel& operator=(const SystemChannel&) = delete;

  // Reads and handles lines from `input` (not owned) until it ends (or is hung up while the
  // calls in flight are at their bound: the lines not read yet are dropped), or until a read of
  // it fails (such as EIO), which is logged; then calls `invalidate()` of the extension, unless
  // there is none or the system already invalidated it, and returns without waiting for calls in
  // flight. An input that another process made non-blocking is waited for with poll, as a
  // blocking one is waited for in read.
  void serve(int input);

  // Writes every answer given so far and ends the process with status 0, without waiting for
  // calls in flight and without running destructors. The system has ten seconds to read them:
  // then the answers not yet written are dropped, except that a write under way gets ten seconds
  // more, so that a system that reads gets only whole lines; one that reads nothing meanwhile
  // finds the output cut short, in a last line without its line feed (see
  // internal/ChannelWriter.h's flushAndExit).
  [[noreturn]] void exitProcess();

 private:
  struct Session;
  std::unique_ptr<Session> session_;
};

// The program's main: keeps standard output for the channel alone (anything else that writes
// to it lands on standard error), ignores SIGPIPE and SIGXFSZ (so that writes to a vanished
// reader or beyond the file size limit fail with an error), serves standard input and, at its
// end, exits with status 0.
//
// SIGTERM ends the program as it ends a program that does not handle it (killed by the signal,
// answers not yet written dropped), with `beforeExit` run first. `beforeExit` runs once, before
// the process ends at the end of its input or on SIGTERM, whichever comes first (the other then
// waits for it): on the reading thread, or on a thread that waits for SIGTERM, never in a
// signal handler, so it may do what any thread may. Calls in flight go on meanwhile. SIGTERM is
// blocked in every thread of the program (threads started later inherit that), so that only
// that thread receives it; a program that starts another program must unblock it there.
[[noreturn]] void runSystemChannel(ExtensionFactory factory, std::function<void()> beforeExit = {});

}  // namespace platform::fileprovider
