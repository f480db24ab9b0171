/*
 * Runs the test HTTP server. listen binds a loopback socket on a port the kernel picks and starts
 * the accept thread. serve puts each accepted connection on its own thread, which reads one
 * request, records it, and answers through the Handler or an Exchange. Shutdown is driven by
 * stopping_: the destructor sets it, shuts down the listening socket so accept fails, shuts down
 * every open connection so blocked reads and sends return, then joins all threads.
 */
#include "tests/support/HttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "platform/fd/UniqueFd.h"

namespace testsupport {
namespace {

// How often a wait in an exchange looks whether the server is stopping.
constexpr std::chrono::milliseconds kStopCheck{50};

// Makes one recv of at most 16 KiB; false on end of stream or error, which ends every read loop
// here.
bool readMore(int fd, std::string& buffer) {
  char chunk[16384];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<size_t>(n));
  return true;
}

// Loops because send may take only part of the data; MSG_NOSIGNAL makes a write to a closed peer
// return an error instead of raising SIGPIPE.
bool sendAll(int fd, std::string_view data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The reason phrase is always "Status", so only the code carries meaning; the map's headers follow
// the fixed ones, sorted by name.
std::string head(int status, const std::map<std::string, std::string>& headers,
                 std::optional<std::size_t> contentLength) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  if (contentLength) out += "Content-Length: " + std::to_string(*contentLength) + "\r\n";
  out += "Connection: close\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  return out + "\r\n";
}

// Reads one request; none when the client closed or sent no complete head.
std::optional<HttpServer::Request> readRequest(int fd) {
  // Reads until the blank line that ends the head; body bytes that came in with it stay in buffer.
  std::string buffer;
  size_t headerEnd;
  while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore(fd, buffer)) return std::nullopt;
  }
  HttpServer::Request request;
  std::string head = buffer.substr(0, headerEnd);
  size_t lineEnd = head.find("\r\n");
  std::string requestLine = head.substr(0, lineEnd);
  auto sp1 = requestLine.find(' ');
  auto sp2 = requestLine.find(' ', sp1 + 1);
  request.method = requestLine.substr(0, sp1);
  request.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  // Header lines start after the request line; a head with only a request line has none.
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      std::string value = line.substr(colon + 1);
      // Only leading spaces are trimmed; a repeated header name keeps its last value.
      value.erase(0, value.find_first_not_of(' '));
      request.headers[name] = value;
    }
    pos = end + 2;
  }
  size_t length = 0;
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
    length = std::stoul(it->second);
  }
  // Body bytes that arrived with the head count toward length, e.g. Content-Length 10 with 4 bytes
  // already read needs 6 more; reading stops at length or when the client closes, and bytes past
  // length are dropped.
  std::string body = buffer.substr(headerEnd + 4);
  while (body.size() < length && readMore(fd, body)) {
  }
  request.body = body.substr(0, length);
  return request;
}

}  // namespace

void Event::set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  changed_.notify_all();
}

bool Event::isSet() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool Event::waitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return set_; });
}

bool HttpServer::Exchange::sendHead(int status, const std::map<std::string, std::string>& headers,
                                    std::optional<std::size_t> contentLength) {
  return sendAll(fd_, head(status, headers, contentLength));
}

bool HttpServer::Exchange::send(std::string_view bytes) {
  return sendAll(fd_, bytes);
}

bool HttpServer::Exchange::sendFile(const std::filesystem::path& file) {
  const platform::UniqueFd source(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  if (!source || ::fstat(source.get(), &status) != 0) return false;
  off_t offset = 0;
  // sendfile advances offset itself, so a partial send loops until st_size is reached.
  while (offset < status.st_size) {
    const ssize_t n =
        ::sendfile(fd_, source.get(), &offset, static_cast<std::size_t>(status.st_size - offset));
    if (n <= 0) return false;
  }
  return true;
}

bool HttpServer::Exchange::wait(const Event& event) {
  // Wakes every kStopCheck (50 ms), so a server being destroyed ends the wait within that time
  // even if the event is never set.
  while (!event.waitFor(kStopCheck)) {
    if (server_.stopping_) return false;
  }
  return true;
}

bool HttpServer::Exchange::waitForClientClose() {
  std::string ignored;
  while (readMore(fd_, ignored)) ignored.clear();
  // The server's stop shuts the connection down too; that is not the client closing it.
  return !server_.stopping_;
}

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {
  listen();
}

HttpServer::HttpServer(ExchangeHandler handler) : exchangeHandler_(std::move(handler)) {
  listen();
}

void HttpServer::listen() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    if (listenFd_ >= 0) ::close(listenFd_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
  // Set before the shutdowns, so that the failing accept and reads they cause are read as a stop.
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  // The accept thread is joined first, so no new connection thread can join connections_ after it
  // is swapped out below.
  acceptThread_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    // Shutdown rather than close: each connection thread still owns and closes its fd, and its
    // blocked recv or send returns.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    connections.swap(connections_);
  }
  for (auto& thread : connections) thread.join();
  ::close(listenFd_);
}

void HttpServer::serve() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;  // a connection that went away before it was accepted
    }
    std::vector<std::thread> finished;
    {
      std::lock_guard lock(mutex_);
      // Checked under the lock so that a connection accepted just as the stop began is closed and
      // gets no thread.
      if (stopping_) {
        ::close(fd);
        return;
      }
      // The threads that have said they are done only return from here on: joined outside the
      // lock, which they may still be leaving.
      for (const auto id : finishedThreads_) {
        // The id is always found: a connection thread appends it under mutex_, which serve holds
        // until its emplace_back has finished.
        auto thread = std::find_if(connections_.begin(), connections_.end(),
                                   [id](const std::thread& t) { return t.get_id() == id; });
        finished.push_back(std::move(*thread));
        connections_.erase(thread);
      }
      finishedThreads_.clear();
      openFds_.push_back(fd);
      // The new thread needs mutex_ to remove its fd, so it cannot get there before serve releases
      // the lock after this emplace_back.
      connections_.emplace_back([this, fd] {
        handle(fd);
        std::lock_guard fdLock(mutex_);
        openFds_.erase(std::find(openFds_.begin(), openFds_.end(), fd));
        ::close(fd);
        finishedThreads_.push_back(std::this_thread::get_id());
      });
    }
    for (auto& thread : finished) thread.join();
  }
}

void HttpServer::handle(int fd) {
  std::optional<Request> request = readRequest(fd);
  if (!request) return;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(*request);
  }
  arrived_.notify_all();

  // With an ExchangeHandler, the handler writes the whole answer, and its return ends the
  // connection.
  if (exchangeHandler_) {
    Exchange exchange(*this, fd);
    exchangeHandler_(*request, exchange);
    return;
  }
  // Without any handler, the reply is a 200 with an empty body.
  Response response = handler_ ? handler_(*request) : Response{};
  sendAll(fd, head(response.status, response.headers, response.body.size()) + response.body);
}

std::vector<HttpServer::Request> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool HttpServer::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Requests are recorded before they are answered, so this can return true while the last answer
  // is still being sent.
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

}  // namespace testsupport
