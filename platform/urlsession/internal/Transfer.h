#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <variant>

#include "platform/urlsession/UrlError.h"
#include "platform/urlsession/internal/DownloadOutcome.h"
#include "platform/urlsession/internal/TaskFile.h"
#include "platform/urlsession/internal/TransferJob.h"

namespace platform {

// Internal to the session: one download over HTTP or HTTPS on a libcurl easy handle, its body
// written straight to the task's file as it arrives. Belongs to the session's worker thread: every
// member, and the libcurl callbacks, run there. Not copyable or movable (libcurl holds its
// address).
//
// The file is removed by the transfer unless it ends in success; a successful transfer hands the
// file on through its outcome.
class Transfer {
 public:
  using Clock = std::chrono::steady_clock;

  // Checks that the URL can be loaded over HTTP or HTTPS (any other scheme fails as
  // `unsupportedUrl`), makes the task's file and prepares the handle; when any of that fails,
  // the outcome to complete with instead (and nothing is left behind). The progress's total is
  // the announced Content-Length once the body begins, unless the body is coded (gzip, ...):
  // that length counts coded bytes, the progress the decoded ones written.
  static std::variant<std::unique_ptr<Transfer>, DownloadOutcome> open(TransferJob job,
                                                                       long maximumRedirects);
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  std::uint64_t id() const { return job_.id; }
  CURL* handle() const { return handle_.get(); }
  // When bytes last arrived (headers or body), or when the transfer was opened.
  Clock::time_point lastActivity() const { return lastActivity_; }

  // The transfer ended with `result`; its handle is out of the multi handle already.
  DownloadOutcome finish(CURLcode result);
  // Ends the transfer early (cancelled, timed out): the file is removed and the URL error `code`
  // reported.
  DownloadOutcome abandon(UrlErrorCode code);

 private:
  struct HandleFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  };

  Transfer(TransferJob job, TaskFile file);
  // Sets every option; false when libcurl refused one.
  bool configure(long maximumRedirects);
  std::optional<UrlResponse> response() const;
  // The length of the body as written, when the last answer announced it; else -1.
  std::int64_t announcedLength() const;

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self);

  TransferJob job_;
  std::unique_ptr<CURL, HandleFree> handle_;
  TaskFile file_;
  std::int64_t received_ = 0;
  bool totalKnown_ = false;
  bool coded_ = false;  // the last answer's body comes in a content coding
  int writeErrno_ = 0;  // the errno of the first failed write
  Clock::time_point lastActivity_;
};

}  // namespace platform
