/*
 * Captures messages and posts them to an error-tracking service from one background worker. start
 * settles the options, with the DSN falling back to SENTRY_DSN, derives the endpoint with
 * endpointForDsn and starts a detached worker thread. capture builds an envelope under the mutex
 * and queues it, up to maxQueuedEvents. The worker pops one envelope at a time, posts it with
 * libcurl outside the lock, counts the result and notifies idle_, which flush waits on. reset
 * raises the generation, clears the queue and waits until the worker has left.
 */
#include "platform/errortracking/ErrorTrackingClient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/json/JsonWriter.h"
#include "platform/time/InternetDateTime.h"
#include "platform/urlsession/Url.h"
#include "platform/uuid/Uuid.h"

namespace platform::errortracking {
namespace {

constexpr const char* kClientName = "vessamoor.native/1.0";

// For a value outside the enumeration the switch returns nothing, so "error" is used.
std::string_view levelName(Level level) {
  switch (level) {
    case Level::debug:
      return "debug";
    case Level::info:
      return "info";
    case Level::warning:
      return "warning";
    case Level::error:
      return "error";
    case Level::fatal:
      return "fatal";
  }
  return "error";
}

// An event id is a UUID as 32 lower-case hexadecimal digits, without hyphens.
std::string newEventId() {
  std::string id;
  // For example, "AB-CD" would become "abcd".
  for (char c : newUuidString()) {
    if (c != '-') id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return id;
}

// Capturing must never fail: bytes that are not UTF-8 become U+FFFD instead of failing the event.
std::string validUtf8(std::string_view text) {
  if (isValidUtf8(text)) return std::string(text);
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    // A failed decode costs one replacement and skips one byte, so two stray bytes give two
    // replacement characters.
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }
    p += n;
    left -= n;
  }
  return out;
}

// The host as libcurl is to connect to it: an IPv6 literal in brackets, or a name, its escapes
// decoded, of bytes that libcurl takes in one. None for a host that libcurl would refuse though
// the parse takes it: sub-delimiters ("$", "!", ...) or an IPvFuture literal.
std::optional<std::string> endpointHost(const std::string& host) {
  // Any colon means an IPv6 literal. It must parse as a whole address and gets its brackets back
  // for the URL.
  if (host.find(':') != std::string::npos) {
    in6_addr address{};
    if (::inet_pton(AF_INET6, host.c_str(), &address) != 1) return std::nullopt;
    return "[" + host + "]";
  }
  auto name = percentDecode(host);
  if (!name || name->empty()) return std::nullopt;
  const auto isNameByte = [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up pass, so UTF-8 names go through undecoded.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c >= 0x80;
  };
  if (!std::all_of(name->begin(), name->end(), isNameByte)) return std::nullopt;
  return name;
}

// ":" and the port's number, without leading zeros as libcurl writes it; "" for no port, and
// none for a port beyond 65535. `digits` are digits alone (the parse made sure).
std::optional<std::string> endpointPort(std::string_view digits) {
  if (digits.empty()) return "";
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // After stripping, six digits or more exceed 65535, and this also keeps the loop below from
  // overflowing.
  if (digits.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (const char digit : digits) port = port * 10 + static_cast<unsigned>(digit - '0');
  if (port > 65535) return std::nullopt;
  return ":" + std::to_string(port);
}

// `path` with its "." and ".." segments resolved (RFC 3986, 5.2.4), as libcurl resolves them.
std::string withoutDotSegments(std::string_view in) {
  std::string out;
  const auto dropLastSegment = [&out] {
    const auto slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./") || in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      // Removing three characters keeps the slash, so "/../x" leaves "/x".
      in.remove_prefix(3);
      dropLastSegment();
    } else if (in == "/..") {
      in = "/";
      dropLastSegment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts after the leading slash, so each segment is copied with its own slash.
      const auto end = in.find('/', 1);
      out += in.substr(0, end);
      in = end == std::string_view::npos ? std::string_view() : in.substr(end);
    }
  }
  return out;
}

size_t discardBody(char*, size_t size, size_t count, void*) {
  // Reporting every byte as taken keeps libcurl from aborting the transfer over the unread reply.
  return size * count;
}

void initializeCurlOnce() {
  static std::once_flag curlInit;
  // curl_global_init must not run twice or concurrently, hence the once flag.
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The process's one client. Never destroyed: its worker may still run while statics are torn
// down at exit. The worker delivers until the process ends, or until a reset for tests.
class Client {
 public:
  // Acquire pairs with the release stores in start and reset.
  bool enabled() const { return started_.load(std::memory_order_acquire); }

  void start(const std::function<void(Options&)>& configure) {
    Options options;
    configure(options);
    // A DSN set through configure wins over the environment.
    if (options.dsn.empty()) {
      if (const char* env = std::getenv("SENTRY_DSN")) options.dsn = env;
    }
    std::lock_guard lock(mutex_);
    // A second start is ignored, though its configure callback has already run.
    if (started_.load()) return;
    options_ = std::move(options);
    endpoint_ = endpointForDsn(options_.dsn);
    if (!endpoint_.url.empty()) {
      // libcurl (and the TLS library under it) is set up here, not on the worker: set-up racing
      // the process's exit handlers on another thread can crash a process that ends early.
      initializeCurlOnce();
      try {
        // The worker keeps the generation it was started in and leaves once a reset changes it.
        std::thread([this, generation = generation_] { deliverUntilReset(generation); }).detach();
        workerRunning_ = true;
      } catch (const std::system_error&) {
        // std::thread throws system_error when no thread can be started.
        endpoint_ = Endpoint();  // no worker: captures are dropped as without a DSN
      }
    }
    // Set even without an endpoint, so captures return an empty id under the lock.
    started_.store(true, std::memory_order_release);
  }

  void reset() {
    std::unique_lock lock(mutex_);
    ++generation_;
    queue_.clear();
    wake_.notify_all();
    // The worker ends when it next looks: after the delivery under way, if any.
    workerEnded_.wait(lock, [this] { return !workerRunning_; });
    started_.store(false, std::memory_order_release);
    options_ = Options();
    endpoint_ = Endpoint();
    sending_ = false;
    stats_ = Statistics();
  }

  std::string capture(std::string_view message, const std::function<void(Scope&)>& scopeStep) {
    // An unlocked early exit for the common case of no client.
    if (!enabled()) return {};
    Scope scope;
    // The scope step runs before the lock, so it never holds up the worker or other captures.
    scopeStep(scope);
    std::lock_guard lock(mutex_);
    if (endpoint_.url.empty()) return {};
    // At the limit the event is counted as dropped and no id is returned.
    if (queue_.size() >= options_.maxQueuedEvents) {
      ++stats_.dropped;
      return {};
    }
    std::string id = newEventId();
    queue_.push_back(makeEnvelope(id, formatInternetDateTime(std::chrono::system_clock::now()),
                                  scope.level, validUtf8(message), options_));
    ++stats_.queued;
    wake_.notify_one();
    return id;
  }

  Statistics statistics() {
    std::lock_guard lock(mutex_);
    return stats_;
  }

  bool flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // False when the timeout passes first. sending_ covers the envelope taken off the queue but
    // not yet posted.
    return idle_.wait_for(lock, timeout, [this] { return queue_.empty() && !sending_; });
  }

 private:
  void deliverUntilReset(std::uint64_t generation) {
    // A failed curl_easy_init leaves a null handle, and every envelope then counts as failed.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    std::string url, auth;
    {
      std::lock_guard lock(mutex_);
      // Read once: the endpoint changes only through a reset, which ends this worker.
      url = endpoint_.url;
      auth = "X-Sentry-Auth: Sentry sentry_version=7, sentry_client=" + std::string(kClientName) +
             ", sentry_key=" + endpoint_.publicKey;
    }
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-sentry-envelope");
    headers = curl_slist_append(headers, auth.c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers,
                                                                           curl_slist_free_all);
    for (;;) {
      std::string envelope;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !queue_.empty() || generation_ != generation; });
        if (generation_ != generation) {
          workerRunning_ = false;
          workerEnded_.notify_all();
          return;
        }
        envelope = std::move(queue_.front());
        queue_.pop_front();
        // Set in the same lock as the pop, so flush never sees an empty queue while a post is
        // pending.
        sending_ = true;
      }
      // Posted outside the lock, so captures are not held up for the up to 30 seconds a post may
      // take.
      const bool ok = curl && post(curl.get(), url, headerList.get(), envelope);
      {
        std::lock_guard lock(mutex_);
        sending_ = false;
        ++(ok ? stats_.delivered : stats_.failed);
      }
      idle_.notify_all();
    }
  }

  static bool post(CURL* curl, const std::string& url, curl_slist* headers,
                   const std::string& body) {
    // Clears the previous post's options while keeping its open connections.
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl does not copy these fields, and the body outlives the call because perform is
    // synchronous.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
    // Keeps libcurl from using signals for its timeouts, which threads other than the main one
    // need.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    if (curl_easy_perform(curl) != CURLE_OK) return false;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Only 2xx counts as delivered. Redirects are not followed, so a 3xx counts as failed.
    return status >= 200 && status < 300;
  }

  std::atomic<bool> started_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::condition_variable workerEnded_;
  std::uint64_t generation_ = 0;  // raised by a reset: the worker of an older one ends
  bool workerRunning_ = false;
  Options options_;
  Endpoint endpoint_;
  std::deque<std::string> queue_;
  bool sending_ = false;
  Statistics stats_;
};

Client& client() {
  static Client* const instance = new Client;
  return *instance;
}

}  // namespace

bool isEnabled() {
  return client().enabled();
}

void start(const std::function<void(Options&)>& configure) {
  client().start(configure);
}

std::string captureMessage(std::string_view message, const std::function<void(Scope&)>& scopeStep) {
  return client().capture(message, scopeStep);
}

Statistics statistics() {
  return client().statistics();
}

bool flush(std::chrono::milliseconds timeout) {
  return client().flush(timeout);
}

void resetForTesting() {
  client().reset();
}

// Builds the envelope text: a header line, an item line giving the payload's byte length, then the
// payload, each ending in a newline.
std::string makeEnvelope(std::string_view eventId, std::string_view timestamp, Level level,
                         std::string_view message, const Options& options) {
  JsonWriter event;
  event.beginObject()
      .key("event_id")
      .string(eventId)
      .key("timestamp")
      .string(timestamp)
      .key("platform")
      .string("native")
      .key("level")
      .string(levelName(level))
      .key("message")
      .beginObject()
      .key("formatted")
      .string(message)
      .endObject();
  if (options.environment) event.key("environment").string(*options.environment);
  if (options.releaseName) event.key("release").string(*options.releaseName);
  event.endObject();
  // When take() yields no text, an empty object is sent instead.
  std::string payload = event.take().value_or("{}");

  JsonWriter header;
  header.beginObject().key("event_id").string(eventId).key("sent_at").string(timestamp).endObject();
  JsonWriter item;
  item.beginObject()
      .key("type")
      .string("event")
      .key("length")
      .number(static_cast<std::uint64_t>(payload.size()))
      .endObject();
  return header.take().value_or("{}") + "\n" + item.take().value_or("{}") + "\n" + payload + "\n";
}

Endpoint endpointForDsn(std::string_view dsn) {
  const auto url = Url::parse(dsn);
  if (!url || (url->scheme() != "http" && url->scheme() != "https")) return {};
  // Only the part of the user info before any colon is used as the key.
  const std::string key = url->userInfo().substr(0, url->userInfo().find(':'));
  const auto host = endpointHost(url->host());
  const auto port = endpointPort(url->port());
  std::string path = withoutDotSegments(url->path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  const auto slash = path.rfind('/');
  const std::string project = slash == std::string::npos ? "" : path.substr(slash + 1);
  const std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash);
  // Any part missing gives an empty Endpoint, and start then runs no worker.
  if (key.empty() || !host || !port || project.empty()) return {};
  return {url->scheme() + "://" + *host + *port + prefix + "/api/" + project + "/envelope/", key};
}

}  // namespace platform::errortracking
