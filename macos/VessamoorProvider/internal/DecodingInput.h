#pragma once

// The parser and the padded text that one decoding reads with (simdjson's On-Demand API).
// Internal to the extension's message decoding.

#include <simdjson.h>

#include <cstddef>
#include <memory>
#include <string>

#include "macos/VessamoorProvider/BackendMessages.h"

namespace vessamoor::json {

// Up to this size a text is read with the buffers that its thread keeps.
inline constexpr std::size_t kKeptDecodingBytes = std::size_t{64} << 20;

// A parser and a view of the text with simdjson's padding after it, for one decoding.
//
// Each thread keeps one parser and one copy buffer, grown to the largest text up to
// kKeptDecodingBytes that it has read: fresh buffers for every big listing cost more in page
// faults than the parsing itself. Switched off and on in one run, a 34 MB listing of 100,000
// items (bench_backend_messages' text) decoded in 83-87 ms with the kept parser against 99-101 ms
// with a fresh one, and the same text without spare capacity in 93 ms with the kept copy buffer
// against 127-133 ms with a fresh one ("decode of a text without spare capacity vs in place",
// goal 1.1: 1.0 against 1.4). A longer text gets buffers of its own, released with the input,
// so that no thread holds buffers that large for good.
//
// A text whose capacity leaves simdjson's padding spare is read in place, as is a PaddedText;
// any other is copied. One at a time on a thread (its kept buffers serve the one that lives), on
// the thread that made it; `text` must outlive it.
class DecodingInput {
 public:
  explicit DecodingInput(const std::string& text);
  explicit DecodingInput(PaddedText text);
  ~DecodingInput();
  DecodingInput(const DecodingInput&) = delete;
  DecodingInput& operator=(const DecodingInput&) = delete;

  simdjson::ondemand::parser& parser() { return *parser_; }
  simdjson::padded_string_view text() const { return text_; }

 private:
  // Takes the parser for a text of `size` bytes.
  void takeParser(std::size_t size);

  std::unique_ptr<simdjson::ondemand::parser> ownParser_;  // a big text's
  std::string ownCopy_;                                    // a big text's, when it is copied
  simdjson::ondemand::parser* parser_ = nullptr;
  simdjson::padded_string_view text_;
};

}  // namespace vessamoor::json
