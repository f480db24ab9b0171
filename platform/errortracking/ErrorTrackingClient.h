#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// A small client for a hosted error-tracking service that speaks the Sentry-compatible envelope
// protocol. Like the common SDKs it is one client per process: once started it runs until the
// process ends. Events are handed to one background worker through a bounded queue, so capturing
// never blocks on the network and never fails; events beyond the bound are dropped and counted.
// Only the message, its level, the environment and the release name are sent: never personal
// data, breadcrumbs or request details. All functions are thread-safe.
namespace platform::errortracking {

// The option record that a start's configuration step fills in.
struct Options {
  // "https://<public key>@<host>[:port]/<project>"; when left empty, SENTRY_DSN is used.
  std::string dsn;
  // Each is sent as set, an empty text included; unset ones are left out.
  std::optional<std::string> environment;
  std::optional<std::string> releaseName;
  // Events waiting for delivery at most; more are dropped.
  std::size_t maxQueuedEvents = 100;
};

enum class Level { debug, info, warning, error, fatal };

// What a capture's scope step may set on the event.
struct Scope {
  Level level = Level::info;
  void setLevel(Level l) { level = l; }
};

// True from the moment a start has succeeded.
bool isEnabled();

// Starts the client with the options set by `configure`. A second start is ignored. A start
// without any DSN still succeeds; nothing is sent then.
void start(const std::function<void(Options&)>& configure);

// Queues `message` as one event; returns its identifier (32 hexadecimal digits), or an empty
// string when the client does not run, has no DSN, or the queue was full.
std::string captureMessage(std::string_view message, const std::function<void(Scope&)>& scopeStep);

// Counts since the start, for tests and diagnostics.
struct Statistics {
  std::uint64_t queued = 0;
  std::uint64_t delivered = 0;  // the service answered 2xx
  std::uint64_t failed = 0;     // no answer or another status
  std::uint64_t dropped = 0;    // the queue was full
};
Statistics statistics();

// Waits until every queued event was handed to the service or `timeout` passed; true when the
// queue is empty. For an orderly exit and for tests.
bool flush(std::chrono::milliseconds timeout);

// For tests: puts the client back as it was before any start (not enabled, no options, empty
// queue, counts at zero), so that each test can start it afresh. Waits for a delivery under way
// and for the worker to end; events still queued are dropped.
void resetForTesting();

// The envelope for one event (three lines), as posted to the service. Exposed for tests.
std::string makeEnvelope(std::string_view eventId, std::string_view timestamp, Level level,
                         std::string_view message, const Options& options);

// The envelope endpoint and the public key of a DSN. The DSN is a URL exactly when `Url::parse`
// (platform/urlsession/Url.h) takes it, and it needs more: the scheme http or https, a public
// key (its user information up to any ":"), a host that libcurl connects to (an IPv6 literal, or
// a name of letters, digits, "-", ".", "_", "~" and bytes beyond ASCII once its escapes are
// decoded), a port of at most 65535 if any, and a project (the last segment of its path, once
// "." and ".." segments are resolved). The endpoint is
// "<scheme>://<host>[:<port>]<path before the project>/api/<project>/envelope/", the port without
// leading zeros; it is empty when the DSN is none of these.
struct Endpoint {
  std::string url;
  std::string publicKey;
};
Endpoint endpointForDsn(std::string_view dsn);

}  // namespace platform::errortracking
