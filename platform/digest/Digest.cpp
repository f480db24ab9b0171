#include "platform/digest/Digest.h"

#include <openssl/evp.h>

#include <cassert>
#include <cstdlib>

namespace platform {
namespace {

// Fetched once and kept for the process: the implicit fetch behind EVP_sha256() looks the
// method up in the library's store, under its lock, on every digest, and threads that encode
// listings at once (a digest per item) queue on it.
const EVP_MD* sha256Method() {
  static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  if (method == nullptr) std::abort();  // the default provider always has it
  return method;
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  // Fails only when the library cannot allocate; a wrong digest would be far worse than a stop.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, sha256Method(), nullptr) !=
          1 ||
      length != digest.size()) {
    std::abort();
  }
  return digest;
}

Sha256Digest sha256(std::string_view bytes) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

struct Sha256Hasher::Context {
  EVP_MD_CTX* digest = EVP_MD_CTX_new();
  bool finished = false;
  ~Context() { EVP_MD_CTX_free(digest); }
};

Sha256Hasher::Sha256Hasher() : context_(std::make_unique<Context>()) {
  // As in sha256: fails only when the library cannot allocate.
  if (context_->digest == nullptr ||
      EVP_DigestInit_ex(context_->digest, sha256Method(), nullptr) != 1) {
    std::abort();
  }
}

Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::update(std::string_view bytes) {
  assert(!context_->finished);
  if (EVP_DigestUpdate(context_->digest, bytes.data(), bytes.size()) != 1) std::abort();
}

Sha256Digest Sha256Hasher::finish() {
  assert(!context_->finished);
  context_->finished = true;
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->digest, digest.data(), &length) != 1 ||
      length != digest.size()) {
    std::abort();
  }
  return digest;
}

std::string base64Encode(std::span<const std::uint8_t> bytes) {
  // EVP_EncodeBlock writes no line breaks, and a terminator that the string leaves out.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  assert(written >= 0 && static_cast<std::size_t>(written) + 1 == text.size());
  text.resize(static_cast<std::size_t>(written));
  return text;
}

namespace {

// The value of a base64 character, or -1.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    int value = sextet(text[i]);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      bytes.push_back(static_cast<std::uint8_t>(bits >> 16));
      bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
      bytes.push_back(static_cast<std::uint8_t>(bits));
      bits = 0;
      count = 0;
    }
  }
  // The padded last group: two characters give one byte, three give two; the bits that no byte
  // takes must be zero, so that every byte string has exactly one text.
  if (padding == 2) {
    if (count != 2 || (bits & 0xF) != 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(bits >> 4));
  } else if (padding == 1) {
    if (count != 3 || (bits & 0x3) != 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(bits >> 10));
    bytes.push_back(static_cast<std::uint8_t>(bits >> 2));
  }
  return bytes;
}

}  // namespace platform
