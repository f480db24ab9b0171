#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

// A flag that one thread sets and others wait for. Thread-safe; setting twice is harmless.
class Event {
 public:
  void set();
  bool isSet() const;
  // Waits until the flag is set; false when `timeout` passed first.
  bool waitFor(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;
};

// A small HTTP/1.1 server on 127.0.0.1 for tests and benchmarks: one request per connection,
// every connection on a thread of its own, so that several are served at once. Every request is
// recorded as soon as it has arrived, before it is answered.
//
// A `Handler` returns the whole answer, sent with its Content-Length. An `ExchangeHandler`
// writes the answer itself through an `Exchange`, piece by piece: it may wait for the test
// before it answers or between pieces, cut the body short by returning, and see the client
// close the connection.
//
// Destruction stops the server: waits in `Exchange` end, open connections are shut down, and
// every handler thread is joined. Threads of finished connections are joined as new ones come,
// so that a long run of requests keeps only the connections in progress.
class HttpServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };
  struct Response {
    int status = 200;
    std::string body;
    std::map<std::string, std::string> headers;
  };
  using Handler = std::function<Response(const Request&)>;

  // One connection, as an `ExchangeHandler` sees it. Used on that handler's thread only.
  class Exchange {
   public:
    // Sends the status line and `headers`, a Content-Length when `contentLength` is given, and
    // "Connection: close"; false when the client has gone.
    bool sendHead(int status, const std::map<std::string, std::string>& headers = {},
                  std::optional<std::size_t> contentLength = std::nullopt);
    // Sends raw bytes; false when the client has gone.
    bool send(std::string_view bytes);
    // Sends the whole of `file` with sendfile: the kernel copies it, so that even a body of a
    // gigabyte costs the server no memory and the client is the slower end. False when the file
    // cannot be read or the client has gone.
    bool sendFile(const std::filesystem::path& file);
    // Waits until `event` is set; false when the server stops first.
    bool wait(const Event& event);
    // Waits until the client closes its end of the connection (whatever it sends meanwhile is
    // read and dropped); false when the server stops first.
    bool waitForClientClose();

   private:
    friend class HttpServer;
    Exchange(HttpServer& server, int fd) : server_(server), fd_(fd) {}
    HttpServer& server_;
    int fd_;
  };
  using ExchangeHandler = std::function<void(const Request&, Exchange&)>;

  explicit HttpServer(Handler handler = {});
  explicit HttpServer(ExchangeHandler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<Request> requests() const;
  // Waits until at least `count` requests arrived; false on time-out.
  bool waitForRequests(size_t count, std::chrono::milliseconds timeout) const;

 private:
  void listen();
  void serve();
  void handle(int fd);

  Handler handler_;
  ExchangeHandler exchangeHandler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<Request> requests_;
  std::vector<int> openFds_;                      // connections being served, shut down on stop
  std::vector<std::thread> connections_;          // one per accepted connection, joined on stop
  std::vector<std::thread::id> finishedThreads_;  // of connections_, to be joined
};

}  // namespace testsupport
