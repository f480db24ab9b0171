#pragma once

// SHA-256 digests and base64 text, with OpenSSL's libcrypto.

#include <array>
#include <cstdint>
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

// Base64 with the standard alphabet and padding, on one line.
std::string base64Encode(std::span<const std::uint8_t> bytes);

// The bytes of a base64 text, or none unless the text is exactly what base64Encode writes for
// some bytes: standard alphabet, padding to a multiple of four, no line breaks or spaces, and
// no stray bits in the last character.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace platform
