#include "platform/systemchannel/SystemChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <simdjson.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/error/Error.h"
#include "platform/systemchannel/internal/CallIdSet.h"
#include "platform/systemchannel/internal/CallLine.h"
#include "platform/systemchannel/internal/ChannelCalls.h"
#include "platform/systemchannel/internal/LineReader.h"

namespace platform::fileprovider {

namespace {

// A parser grown past this by a long line is replaced, so that memory goes back down.
constexpr std::size_t kKeptParserCapacity = std::size_t{1} << 20;

const CallRow* findCall(std::string_view word) {
  for (const auto& row : channelCalls()) {
    if (row.word == word) return &row;
  }
  return nullptr;
}

}  // namespace

struct SystemChannel::Session {
  Session(ExtensionFactory extensionFactory, UniqueFd output, const SystemChannelSettings& s)
      : settings(s),
        factory(std::move(extensionFactory)),
        core(std::make_shared<ChannelCore>(
            std::move(output),
            ChannelWriter::Bounds{.lines = s.maxQueuedOutputLines, .bytes = s.maxQueuedOutputBytes},
            s.lineMakerThreads, s.keptFinishedProgress, s.maxCallsInFlight)),
        workers(std::make_unique<CallWorkers>(s.maxCallThreads, s.maxWaitingCalls)) {}

  void handleLine(std::string_view line);
  std::optional<ChannelFault> handleCall(std::int64_t id, simdjson::dom::object object);
  // Takes a place among the calls in flight. At their bound, the lines behind wait in the
  // system's pipe until answers free places; false when the system hangs up meanwhile.
  bool takePlace();

  const SystemChannelSettings settings;
  const ExtensionFactory factory;
  const std::shared_ptr<ChannelCore> core;
  std::unique_ptr<CallWorkers> workers;

  // Touched by the reading thread only.
  int input = -1;
  bool inputHungUp = false;  // seen while waiting for a place among the calls in flight
  std::shared_ptr<ReplicatedExtension> extension;
  CallIdSet usedIds;
  simdjson::dom::parser parser;
};

void SystemChannel::Session::handleLine(std::string_view line) {
  // The line reader leaves padding after every line, so simdjson parses it in place.
  static_assert(LineReader::kPadding >= simdjson::SIMDJSON_PADDING);
  auto read = readCallLine(parser, usedIds, line);
  if (auto* refused = std::get_if<RefusedLine>(&read)) {
    core->writeFault(refused->id, refused->fault);
    return;
  }
  const auto& call = std::get<CallLine>(read);
  if (auto fault = handleCall(call.id, call.object)) core->writeFault(call.id, *fault);
}

std::optional<ChannelFault> SystemChannel::Session::handleCall(std::int64_t id,
                                                               simdjson::dom::object object) {
  simdjson::dom::element wordValue;
  std::string_view word;
  if (object.at_key("call").get(wordValue) != simdjson::SUCCESS ||
      wordValue.get_string().get(word) != simdjson::SUCCESS) {
    return ChannelFault{ChannelFaultCode::unknownCall, "the call has no \"call\" word"};
  }
  const CallRow* row = findCall(word);
  if (row == nullptr) {
    return ChannelFault{ChannelFaultCode::unknownCall, "unknown call " + quotedForFault(word)};
  }
  if (row->needsExtension && !extension) {
    return ChannelFault{ChannelFaultCode::notInitialized,
                        quotedForFault(word) + " before init: there is no extension"};
  }
  if (!takePlace()) {
    inputHungUp = true;
    return std::nullopt;
  }
  JsonMemberReader members(object);
  CallContext context{id, members, core, extension, factory, *workers, makeTicket(core)};
  return row->handler(context);
}

bool SystemChannel::Session::takePlace() {
  while (!core->inFlight.tryAcquire()) {
    // Events 0 for the input: its hang-up alone counts, not the lines that wait in it.
    pollfd waits[] = {{core->inFlight.placesFreed(), POLLIN, 0}, {input, 0, 0}};
    if (::poll(waits, 2, -1) <= 0) continue;  // EINTR
    if (waits[0].revents == 0 && (waits[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      return false;
    }
  }
  return true;
}

SystemChannel::SystemChannel(ExtensionFactory factory, UniqueFd output,
                             SystemChannelSettings settings)
    : session_(std::make_unique<Session>(std::move(factory), std::move(output), settings)) {}

SystemChannel::~SystemChannel() {
  session_->workers.reset();
  session_->core->writer.flush();
}

void SystemChannel::serve(int input) {
  auto& session = *session_;
  session.input = input;
  LineReader reader(input, session.settings.maxLineBytes);
  while (auto line = reader.next()) {
    if (line->tooLong) {
      session.core->writeFault(
          std::nullopt,
          {ChannelFaultCode::lineTooLong,
           "the line is longer than " + std::to_string(session.settings.maxLineBytes) + " bytes"});
      continue;
    }
    session.handleLine(line->text);
    if (session.inputHungUp) {
      session.core->logger.error(
          "the system hung up while the calls in flight were at their bound; the lines not "
          "read yet are dropped");
      break;
    }
    if (session.parser.capacity() > kKeptParserCapacity) session.parser = simdjson::dom::parser();
  }
  if (const int failure = reader.readError(); failure != 0) {
    session.core->logger.error("reading the input failed: " + systemErrorText(failure) +
                               "; it is taken for the end of the input");
  }
  if (reader.unterminatedBytes() > 0) {
    session.core->logger.error("the input ended inside a line; its " +
                               std::to_string(reader.unterminatedBytes()) + " bytes are dropped");
  }
  if (auto extension = std::move(session.extension)) extension->invalidate();
}

void SystemChannel::exitProcess() {
  session_->core->writer.flushAndExit(0);
}

void runSystemChannel(ExtensionFactory factory, std::function<void()> beforeExit) {
  // A reader that has gone shows as EPIPE on the next write, not as a signal; a write beyond the
  // file size limit (a staging copy, a state file) fails with EFBIG instead of ending the program.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  // Blocked here, before any thread of the channel starts, SIGTERM stays blocked in them all and
  // is taken by the one thread that waits for it; no work happens in a signal handler.
  sigset_t terminate;
  sigemptyset(&terminate);
  sigaddset(&terminate, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &terminate, nullptr);
  // Once, whichever end comes first; the other waits for it to finish.
  auto once = std::make_shared<std::once_flag>();
  std::function<void()> runBeforeExit = [once, beforeExit = std::move(beforeExit)] {
    std::call_once(*once, [&] {
      if (beforeExit) beforeExit();
    });
  };
  // On SIGTERM: `beforeExit`, then the end that the signal's default action makes.
  std::thread([terminate, runBeforeExit] {
    pthread_setname_np(pthread_self(), "sigterm-wait");
    int signal = 0;
    while (sigwait(&terminate, &signal) != 0) {
    }
    runBeforeExit();
    std::signal(SIGTERM, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &terminate, nullptr);
    std::raise(SIGTERM);
  }).detach();
  // The channel keeps the real standard output to itself; descriptor 1 becomes a second
  // standard error, so that whatever else writes to "standard output" cannot corrupt a line.
  UniqueFd output(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  // Never destroyed: the process ends inside exitProcess, with calls possibly in flight.
  auto* channel = new SystemChannel(std::move(factory), std::move(output));
  channel->serve(STDIN_FILENO);
  runBeforeExit();
  channel->exitProcess();
}

}  // namespace platform::fileprovider
