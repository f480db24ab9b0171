/*
 * Serves one fixed body over HTTP on the loopback address, and times downloads of it either by the
 * curl tool or by a download function. The constructor binds a kernel-chosen port, reads that port
 * back to build the URL, and starts a detached thread that accepts connections. Each connection
 * then gets a detached thread running serve, which reads up to the end of the request headers and
 * answers with a header and the file through sendfile. These threads use `this`, so the object
 * must outlive them. The timing helpers keep only the download inside the timed region; the size
 * check and removal happen while timing is paused.
 */
#include "bench/support/BlobServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench/support/ResidentMemory.h"

// Handed to posix_spawnp so that curl gets this process's environment.
extern char** environ;

namespace benchsupport {

BlobServer::BlobServer(std::filesystem::path file, off_t bytes)
    : file_(std::move(file)), bytes_(bytes) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // sin_port stays zero, so bind picks a free port, and getsockname then reads the chosen one
  // back.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/blob";
  std::thread([this] { acceptForever(); }).detach();
}

void BlobServer::acceptForever() {
  for (;;) {
    // A failed accept is simply tried again.
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) std::thread([this, connection] { serve(connection); }).detach();
  }
}

void BlobServer::serve(int connection) const {
  std::string request;
  char buffer[4096];
  // Reads only until the blank line that ends the headers; the request itself is ignored. When the
  // peer closes or recv fails, reading stops and the answer is still sent.
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  // Content-Length comes from bytes_, not from the file's actual size.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes_) +
                           "\r\nContent-Type: application/octet-stream\r\n\r\n";
  const int file = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  // The body follows only when the file opened and the whole head went out in one send.
  // MSG_NOSIGNAL makes a client that closes early give an error rather than SIGPIPE.
  if (file >= 0 && ::send(connection, head.data(), head.size(), MSG_NOSIGNAL) ==
                       static_cast<ssize_t>(head.size())) {
    off_t offset = 0;
    // sendfile advances offset by what it sent, so partial sends loop; a return of 0 or an error
    // ends the body early.
    while (offset < bytes_) {
      if (::sendfile(connection, file, &offset, static_cast<std::size_t>(bytes_ - offset)) <= 0) {
        break;
      }
    }
  }
  if (file >= 0) ::close(file);
  ::close(connection);
}

// Truncates the file to empty and then extends it, leaving a hole that reads as zeros.
void makeSparseFile(const std::filesystem::path& file, off_t bytes) {
  std::ofstream(file).close();
  std::filesystem::resize_file(file, static_cast<std::uintmax_t>(bytes));
}

// The argument strings live in argv, and pointers holds a nul-terminated array of pointers into
// them, as posix_spawnp needs. A failure to spawn or wait, death by a signal, and a nonzero exit
// all throw.
void runCurlTool(const std::string& url, const std::filesystem::path& output) {
  std::vector<std::string> argv = {"curl", "-sS", "-o", output.string(), url};
  std::vector<char*> pointers;
  for (auto& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  pid_t pid = 0;
  int status = 0;
  if (::posix_spawnp(&pid, "curl", nullptr, nullptr, pointers.data(), environ) != 0 ||
      ::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("curl failed (is the curl package installed?)");
  }
}

void timeCurlToolDownloads(benchmark::State& state, const std::string& url,
                           const std::filesystem::path& output, off_t bytes) {
  for (auto _ : state) {
    try {
      runCurlTool(url, output);
    } catch (const std::exception& e) {
      // One failure ends the iterations, because break leaves the loop.
      state.SkipWithError(e.what());
      break;
    }
    state.PauseTiming();
    // A short file marks the run as failed, but the loop still removes the file.
    if (std::filesystem::file_size(output) != static_cast<std::uintmax_t>(bytes)) {
      state.SkipWithError("curl wrote a short file");
    }
    std::filesystem::remove(output);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

void timeDownloads(benchmark::State& state, off_t bytes, const Download& download) {
  double growth = 0;
  for (auto _ : state) {
    std::string failure;
    // The peak is reset before the baseline is read, so peak minus before is this download's
    // growth: 50 MiB before and 70 MiB at peak give 20. Only the last iteration's value reaches
    // the counter, and an iteration whose reset failed leaves the earlier value in place.
    const bool peakReset = resetPeakResidentSize();
    const std::int64_t before = residentBytes();
    const auto file = download(failure);
    const std::int64_t peak = peakResidentBytes();
    state.PauseTiming();
    if (!file || std::filesystem::file_size(*file) != static_cast<std::uintmax_t>(bytes)) {
      state.SkipWithError(("the download failed: " + failure).c_str());
    }
    if (peakReset) growth = static_cast<double>(peak - before) / (1024.0 * 1024.0);
    if (file) std::filesystem::remove(*file);
    state.ResumeTiming();
  }
  state.counters["rss_growth_mb"] = growth;
  state.SetBytesProcessed(state.iterations() * bytes);
}

}  // namespace benchsupport
