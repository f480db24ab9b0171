#include "platform/contenttype/ContentType.h"

#include <gio/gio.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace platform {

namespace {

constexpr const char* kFolderType = "inode/directory";
constexpr const char* kDataType = "application/octet-stream";

struct GFreeDeleter {
  void operator()(gchar* text) const { g_free(text); }
};
using GText = std::unique_ptr<gchar, GFreeDeleter>;

// GIO locks its database with GLib's own futex locks, which the thread sanitizer cannot see; one
// lock of ours around every look-up costs nothing next to GIO's and states the order plainly.
std::mutex& databaseLock() {
  static std::mutex* const lock = new std::mutex;
  return *lock;
}

// The answers given so far, by extension and conforming type: a listing of a thousand files asks
// about the same few extensions a thousand times, from several threads, and GIO's look-ups hold
// its locks. Kept up to a bound, so that names from outside cannot grow it without end.
constexpr std::size_t kRememberedAnswers = 4096;
constexpr std::size_t kRememberedPerThread = 256;

struct RememberedAnswers {
  std::shared_mutex lock;
  std::unordered_map<std::string, std::optional<ContentType>> byKey;
};

RememberedAnswers& rememberedAnswers() {
  static auto* const answers = new RememberedAnswers;
  return *answers;
}

std::optional<ContentType> lookUp(std::string_view extension, const ContentType& conformingTo) {
  // A name made of the extension alone, so that whole-name patterns ("Makefile", "README*")
  // never match; a NUL or a path separator would change what is looked up.
  std::string name = "x.";
  name.append(extension);
  // Without data the guess is always flagged uncertain, even when the name decides it, so the
  // flag says nothing here. An unknown extension gives the generic type, which counts as none.
  GText guessed;
  {
    std::lock_guard lock(databaseLock());
    guessed.reset(g_content_type_guess(name.c_str(), nullptr, 0, nullptr));
    if (!guessed || g_content_type_is_unknown(guessed.get())) return std::nullopt;
  }
  ContentType type(guessed.get());
  if (!type.conforms(conformingTo)) return std::nullopt;
  return type;
}

}  // namespace

ContentType ContentType::folder() {
  return ContentType(kFolderType);
}

ContentType ContentType::data() {
  return ContentType(kDataType);
}

std::optional<ContentType> ContentType::forFilenameExtension(std::string_view extension,
                                                             const ContentType& conformingTo) {
  if (extension.empty() || extension.find_first_of(std::string_view("/\0", 2)) != extension.npos) {
    return std::nullopt;
  }
  std::string key(extension);
  key.push_back('\0');  // cannot be in the extension
  key += conformingTo.identifier();
  // Each thread keeps the answers it had, so that threads encoding listings at once do not
  // contend for the shared table's lock.
  thread_local std::unordered_map<std::string, std::optional<ContentType>> known;
  if (auto found = known.find(key); found != known.end()) return found->second;
  auto& answers = rememberedAnswers();
  std::optional<std::optional<ContentType>> remembered;
  {
    std::shared_lock lock(answers.lock);
    if (auto found = answers.byKey.find(key); found != answers.byKey.end()) {
      remembered = found->second;
    }
  }
  if (!remembered) {
    remembered = lookUp(extension, conformingTo);
    std::unique_lock lock(answers.lock);
    if (answers.byKey.size() < kRememberedAnswers) answers.byKey.emplace(key, *remembered);
  }
  if (known.size() < kRememberedPerThread) known.emplace(std::move(key), *remembered);
  return *remembered;
}

bool ContentType::conforms(const ContentType& other) const {
  std::lock_guard lock(databaseLock());
  return g_content_type_is_a(identifier_.c_str(), other.identifier_.c_str()) != FALSE;
}

std::string pathExtension(std::string_view filename) {
  auto slash = filename.rfind('/');
  std::string_view last = slash == filename.npos ? filename : filename.substr(slash + 1);
  auto dot = last.rfind('.');
  // A name that only starts with a dot (".profile") is a hidden name, not an extension.
  if (dot == last.npos || dot == 0) return {};
  return std::string(last.substr(dot + 1));
}

}  // namespace platform
