#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace platform {

// Error domains the platform itself names.
inline constexpr const char* kPosixErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr const char* kUrlErrorDomain = "NSURLErrorDomain";
inline constexpr const char* kFileProviderErrorDomain = "NSFileProviderErrorDomain";

// The system's text for an error number, as strerror gives it ("No such file or directory").
// Thread-safe, unlike strerror.
std::string systemErrorText(int errnoValue);

// A failure as a value: a domain, a code, extra facts keyed by name and a text for people.
// A typed error (for example an enum of failures) converts to this form with `Error::from`
// and is recognised again with `as<T>()`, so that nothing is lost on the way through layers
// that only know `Error`. Plain value: copyable, no shared state.
class Error {
 public:
  Error() = default;
  Error(std::string domain, std::int64_t code, std::string localizedDescription = {})
      : domain_(std::move(domain)),
        code_(code),
        localizedDescription_(std::move(localizedDescription)) {}

  // The value form of a typed error that keeps the typed value for `as<T>()`.
  template <class T>
  [[nodiscard]] static Error from(T typed, std::string domain, std::int64_t code,
                                  std::string localizedDescription) {
    Error e(std::move(domain), code, std::move(localizedDescription));
    e.typed_ = std::move(typed);
    return e;
  }

  // A failed system call: domain "NSPOSIXErrorDomain", errno as code, its systemErrorText.
  [[nodiscard]] static Error posix(int errnoValue);

  const std::string& domain() const { return domain_; }
  std::int64_t code() const { return code_; }
  // Falls back to a generic text naming domain and code when none was given.
  std::string localizedDescription() const;

  // The typed error this value was made from, or null when it was made from another type.
  template <class T>
  const T* as() const {
    return std::any_cast<T>(&typed_);
  }

  // Extra facts, such as an item kept by a rejected deletion. Values may be of any copyable type.
  const std::map<std::string, std::any>& userInfo() const { return userInfo_; }
  void setUserInfo(std::string key, std::any value) {
    userInfo_[std::move(key)] = std::move(value);
  }
  template <class T>
  const T* userInfoValue(const std::string& key) const {
    auto it = userInfo_.find(key);
    return it == userInfo_.end() ? nullptr : std::any_cast<T>(&it->second);
  }

  // Same failure: same domain and code.
  bool is(const std::string& domain, std::int64_t code) const {
    return domain_ == domain && code_ == code;
  }

 private:
  std::string domain_;
  std::int64_t code_ = 0;
  std::string localizedDescription_;
  std::map<std::string, std::any> userInfo_;
  std::any typed_;
};

}  // namespace platform
