#include "platform/urlsession/internal/Transfer.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include "platform/urlsession/internal/CurlResultCodes.h"

namespace platform {
namespace {

// libcurl hands the body over in pieces of this size at most. Larger pieces mean fewer writes;
// the buffer is the transfer's only memory that grows with the speed of the line.
constexpr long kReceiveBufferBytes = 512 * 1024;

bool isHttpScheme(const std::string& scheme) {
  return scheme == "http" || scheme == "https";
}

// `text` in lower case, for names and tokens that HTTP compares without case.
std::string lowerCase(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// RFC 6761: names under "invalid" never resolve, so they are not looked up at all.
bool isInvalidName(std::string_view name) {
  std::string host = lowerCase(name);
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host == "invalid" || (host.size() > 8 && host.ends_with(".invalid"));
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Whether the header line `line` says that the body comes in a content coding (other than
// "identity", which is none).
bool namesACoding(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  if (lowerCase(trimmed(line.substr(0, colon))) != "content-encoding") return false;
  const std::string_view value = trimmed(line.substr(colon + 1));
  return !value.empty() && lowerCase(value) != "identity";
}

}  // namespace

Transfer::Transfer(TransferJob job, TaskFile file)
    : job_(std::move(job)), file_(std::move(file)), lastActivity_(Clock::now()) {}

std::variant<std::unique_ptr<Transfer>, DownloadOutcome> Transfer::open(TransferJob job,
                                                                        long maximumRedirects) {
  const Url& url = job.url;
  if (!isHttpScheme(url.scheme())) {
    return DownloadOutcome::failure(urlError(UrlErrorCode::unsupportedUrl, url.string()));
  }
  if (url.host().empty()) {
    // libcurl would read "http:///name" as a URL with the host "name".
    return DownloadOutcome::failure(urlError(UrlErrorCode::badUrl, url.string()));
  }
  if (isInvalidName(url.host())) {
    return DownloadOutcome::failure(urlError(UrlErrorCode::cannotFindHost, url.string()));
  }

  auto made = TaskFile::make(job.directory, job.names);
  if (const int* error = std::get_if<int>(&made)) {
    return DownloadOutcome::failure(
        urlError(UrlErrorCode::cannotCreateFile, url.string(), Error::posix(*error)));
  }
  std::unique_ptr<Transfer> transfer(
      new Transfer(std::move(job), std::move(std::get<TaskFile>(made))));
  transfer->handle_.reset(curl_easy_init());
  if (!transfer->handle_ || !transfer->configure(maximumRedirects)) {
    // A build of libcurl without these options cannot honour the session's rules at all.
    return DownloadOutcome::failure(urlError(UrlErrorCode::unknown, transfer->job_.url.string()));
  }
  return transfer;
}

bool Transfer::configure(long maximumRedirects) {
  CURL* h = handle_.get();
  // Every result is checked: an option that does not take (an unknown protocol list, say)
  // would otherwise go unnoticed and leave the transfer less restricted than it must be.
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(h, option, value) == CURLE_OK;
  };
  set(CURLOPT_URL, job_.url.string().c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // As the platform's default session: ask for every coding this libcurl decodes (gzip, deflate,
  // br, ...) and write the decoded body.
  set(CURLOPT_ACCEPT_ENCODING, "");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, maximumRedirects);
  set(CURLOPT_NOSIGNAL, 1L);
  // Taking out a handle that is still looking up its host would otherwise wait for the lookup
  // to end, holding up the worker and every other transfer; this leaves the lookup's thread to
  // end by itself.
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  set(CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  set(CURLOPT_PRIVATE, static_cast<void*>(this));
  return ok;
}

std::size_t Transfer::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
  auto& transfer = *static_cast<Transfer*>(self);
  const std::string_view line(data, size * count);
  transfer.lastActivity_ = Clock::now();
  // Each answer (a redirect, the final one) starts with its status line; the body follows the
  // last answer's headers.
  if (line.starts_with("HTTP/")) {
    transfer.coded_ = false;
  } else if (namesACoding(line)) {
    transfer.coded_ = true;
  }
  return line.size();
}

std::size_t Transfer::onBody(char* data, std::size_t size, std::size_t count, void* self) {
  auto& transfer = *static_cast<Transfer*>(self);
  const std::size_t bytes = size * count;
  transfer.lastActivity_ = Clock::now();
  if (int failure = transfer.file_.write(std::string_view(data, bytes)); failure != 0) {
    transfer.writeErrno_ = failure;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!transfer.totalKnown_) {
    // The first piece of the body comes after the headers of the last answer (redirects are
    // followed without a body), so its announced length is the one to show.
    transfer.totalKnown_ = true;
    if (const auto length = transfer.announcedLength(); length >= 0) {
      transfer.job_.progress.setTotalUnitCount(length);
    }
  }
  transfer.received_ += static_cast<std::int64_t>(bytes);
  transfer.job_.progress.setCompletedUnitCount(transfer.received_);
  return bytes;
}

std::int64_t Transfer::announcedLength() const {
  // A coded body's Content-Length counts the coded bytes, not the decoded ones written.
  if (coded_) return -1;
  curl_off_t length = -1;
  if (curl_easy_getinfo(handle_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) {
    return -1;
  }
  return length;
}

std::optional<UrlResponse> Transfer::response() const {
  CURL* h = handle_.get();
  UrlResponse response;
  long code = 0;
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) code = 0;
  char* effective = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    response.url = effective;
  } else {
    response.url = job_.url.string();
  }
  response.expectedContentLength = announcedLength();
  if (code <= 0) return std::nullopt;  // no answer came
  response.isHttp = true;
  response.statusCode = static_cast<int>(code);
  return response;
}

DownloadOutcome Transfer::finish(CURLcode result) {
  DownloadOutcome outcome;
  outcome.response = response();
  if (result != CURLE_OK) {
    const long code = outcome.response ? outcome.response->statusCode : 0;
    Error error = urlError(urlErrorCodeFor(result, code), job_.url.string());
    if (result == CURLE_WRITE_ERROR && writeErrno_ != 0) {
      error.setUserInfo(kUnderlyingErrorKey, Error::posix(writeErrno_));
    }
    outcome.error = std::move(error);
    file_.discard();
    return outcome;
  }
  // A finished download is a finished progress, also when no length was announced or the body
  // is empty (which counts as one unit of one).
  const std::int64_t units = std::max<std::int64_t>(received_, 1);
  job_.progress.setTotalUnitCount(units);
  job_.progress.setCompletedUnitCount(units);
  outcome.file = std::move(file_);
  return outcome;
}

DownloadOutcome Transfer::abandon(UrlErrorCode code) {
  DownloadOutcome outcome;
  outcome.response = response();
  outcome.error = urlError(code, job_.url.string());
  file_.discard();
  return outcome;
}

}  // namespace platform
