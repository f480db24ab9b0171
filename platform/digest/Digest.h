#pragma once

// SHA-256 digests and base64 text, with OpenSSL's libcrypto.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The SHA-256 digest of `bytes`. Pure; any thread.
Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);

// A SHA-256 digest of bytes that arrive in pieces: the same digest as sha256 of the pieces
// joined, without joining them. One object per digest; not thread-safe.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void update(std::string_view bytes);
  // The digest of every piece so far. Call once; the hasher takes no more pieces afterwards.
  [[nodiscard]] Sha256Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// Base64 with the standard alphabet and padding, on one line.
std::string base64Encode(std::span<const std::uint8_t> bytes);

// The bytes of a base64 text, or none unless the text is exactly what base64Encode writes for
// some bytes: standard alphabet, padding to a multiple of four, no line breaks or spaces, and
// no stray bits in the last character.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace platform
