// libcurl on first use: the functions the platform stand-in calls, each forwarding to the real
// one in libcurl.so.4. See LazyLibrary.h.
#pragma GCC visibility push(hidden)
#include <curl/curl.h>
#pragma GCC visibility pop

#include <cstdarg>

#include "platform/lazyload/LazyLibrary.h"

namespace {

constexpr const char* kLibcurl = "libcurl.so.4";

// The real function of the name of the function that calls it.
#define REAL(name) \
  static const auto real = platform::lazyload::resolveFunction<decltype(&name)>(kLibcurl, #name)

// Forwards the one argument of a setopt call, read as the type that `option` takes (libcurl
// numbers its options by type: longs, objects, functions, offsets, blobs).
template <class Real, class Handle, class Option>
auto forwardOption(Real real, Handle handle, Option option, va_list arguments) {
  const auto number = static_cast<long>(option);
  if (number < CURLOPTTYPE_OBJECTPOINT) return real(handle, option, va_arg(arguments, long));
  if (number < CURLOPTTYPE_FUNCTIONPOINT) return real(handle, option, va_arg(arguments, void*));
  if (number < CURLOPTTYPE_OFF_T) return real(handle, option, va_arg(arguments, void (*)()));
  if (number < CURLOPTTYPE_BLOB) return real(handle, option, va_arg(arguments, curl_off_t));
  return real(handle, option, va_arg(arguments, void*));
}

}  // namespace

// libcurl's own prototypes put an enum just before the variable arguments. Clang warns that
// va_start after a promotable type is undefined; these enums are int-sized, which every ABI
// passes unpromoted, and the stubs must keep the prototypes they stand in for.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

#pragma GCC visibility push(hidden)
extern "C" {

CURLcode curl_global_init(long flags) {
  REAL(curl_global_init);
  return real(flags);
}

CURL* curl_easy_init(void) {
  REAL(curl_easy_init);
  return real();
}

void curl_easy_cleanup(CURL* handle) {
  REAL(curl_easy_cleanup);
  real(handle);
}

void curl_easy_reset(CURL* handle) {
  REAL(curl_easy_reset);
  real(handle);
}

CURLcode curl_easy_perform(CURL* handle) {
  REAL(curl_easy_perform);
  return real(handle);
}

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  REAL(curl_easy_setopt);
  va_list arguments;
  va_start(arguments, option);
  const CURLcode result = forwardOption(real, handle, option, arguments);
  va_end(arguments);
  return result;
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  REAL(curl_easy_getinfo);
  va_list arguments;
  va_start(arguments, info);
  // Every piece of information is written through one pointer.
  const CURLcode result = real(handle, info, va_arg(arguments, void*));
  va_end(arguments);
  return result;
}

void curl_free(void* pointer) {
  REAL(curl_free);
  real(pointer);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  REAL(curl_slist_append);
  return real(list, text);
}

void curl_slist_free_all(curl_slist* list) {
  REAL(curl_slist_free_all);
  real(list);
}

CURLM* curl_multi_init(void) {
  REAL(curl_multi_init);
  return real();
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  REAL(curl_multi_cleanup);
  return real(multi);
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  REAL(curl_multi_add_handle);
  return real(multi, handle);
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  REAL(curl_multi_remove_handle);
  return real(multi, handle);
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  REAL(curl_multi_perform);
  return real(multi, running);
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int extraCount, int timeoutMs,
                          int* ready) {
  REAL(curl_multi_poll);
  return real(multi, extra, extraCount, timeoutMs, ready);
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  REAL(curl_multi_wakeup);
  return real(multi);
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  REAL(curl_multi_info_read);
  return real(multi, left);
}

CURLU* curl_url(void) {
  REAL(curl_url);
  return real();
}

void curl_url_cleanup(CURLU* url) {
  REAL(curl_url_cleanup);
  real(url);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart what, char** part, unsigned int flags) {
  REAL(curl_url_get);
  return real(url, what, part, flags);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart what, const char* part, unsigned int flags) {
  REAL(curl_url_set);
  return real(url, what, part, flags);
}

}  // extern "C"
#pragma GCC visibility pop
