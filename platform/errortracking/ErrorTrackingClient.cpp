#include "platform/errortracking/ErrorTrackingClient.h"

#include <curl/curl.h>
#include <utf8proc.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/json/JsonWriter.h"
#include "platform/time/InternetDateTime.h"
#include "platform/uuid/Uuid.h"

namespace platform::errortracking {
namespace {

constexpr const char* kClientName = "vessamoor.native/1.0";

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

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string urlPart(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string result(value);
  curl_free(value);
  return result;
}

size_t discardBody(char*, size_t size, size_t count, void*) {
  return size * count;
}

void initializeCurlOnce() {
  static std::once_flag curlInit;
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The process's one client. Never destroyed: its worker may still run while statics are torn
// down at exit. The worker delivers until the process ends, or until a reset for tests.
class Client {
 public:
  bool enabled() const { return started_.load(std::memory_order_acquire); }

  void start(const std::function<void(Options&)>& configure) {
    Options options;
    configure(options);
    if (options.dsn.empty()) {
      if (const char* env = std::getenv("SENTRY_DSN")) options.dsn = env;
    }
    std::lock_guard lock(mutex_);
    if (started_.load()) return;
    options_ = std::move(options);
    endpoint_ = endpointForDsn(options_.dsn);
    if (!endpoint_.url.empty()) {
      // libcurl (and the TLS library under it) is set up here, not on the worker: set-up racing
      // the process's exit handlers on another thread can crash a process that ends early.
      initializeCurlOnce();
      try {
        std::thread([this, generation = generation_] { deliverUntilReset(generation); }).detach();
        workerRunning_ = true;
      } catch (const std::system_error&) {
        endpoint_ = Endpoint();  // no worker: captures are dropped as without a DSN
      }
    }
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
    if (!enabled()) return {};
    Scope scope;
    scopeStep(scope);
    std::lock_guard lock(mutex_);
    if (endpoint_.url.empty()) return {};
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
    return idle_.wait_for(lock, timeout, [this] { return queue_.empty() && !sending_; });
  }

 private:
  void deliverUntilReset(std::uint64_t generation) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    std::string url, auth;
    {
      std::lock_guard lock(mutex_);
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
        sending_ = true;
      }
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
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    if (curl_easy_perform(curl) != CURLE_OK) return false;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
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
  if (dsn.empty()) return {};
  std::unique_ptr<CURLU, CurlUrlFree> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(dsn).c_str(), 0) != CURLUE_OK) {
    return {};
  }
  const std::string scheme = urlPart(url.get(), CURLUPART_SCHEME);
  const std::string key = urlPart(url.get(), CURLUPART_USER);
  const std::string host = urlPart(url.get(), CURLUPART_HOST);
  const std::string port = urlPart(url.get(), CURLUPART_PORT);
  std::string path = urlPart(url.get(), CURLUPART_PATH);
  while (!path.empty() && path.back() == '/') path.pop_back();
  const auto slash = path.rfind('/');
  const std::string project = slash == std::string::npos ? "" : path.substr(slash + 1);
  const std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash);
  if ((scheme != "http" && scheme != "https") || key.empty() || host.empty() || project.empty()) {
    return {};
  }
  std::string endpoint = scheme + "://" + host;
  if (!port.empty()) endpoint += ":" + port;
  endpoint += prefix + "/api/" + project + "/envelope/";
  return {endpoint, key};
}

}  // namespace platform::errortracking
