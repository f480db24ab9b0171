/*
 * Gives each decoding a simdjson parser and a padded view of its text. A text up to
 * kKeptDecodingBytes uses its thread's kept parser and copy buffer, which are marked in use until
 * the destructor. A longer text gets a parser and copy owned by the input. A text is copied only
 * when its spare capacity is short of the padding.
 */
#include "macos/VessamoorProvider/internal/DecodingInput.h"

#include <cassert>

#include "macos/VessamoorProvider/BackendMessages.h"

namespace vessamoor::json {
namespace {

static_assert(kJsonReadPadding == simdjson::SIMDJSON_PADDING);

struct KeptBuffers {
  simdjson::ondemand::parser parser;
  std::string copy;
  bool inUse = false;
};
thread_local KeptBuffers kept;

}  // namespace

void DecodingInput::takeParser(std::size_t size) {
  if (size > kKeptDecodingBytes) {
    ownParser_ = std::make_unique<simdjson::ondemand::parser>();
    parser_ = ownParser_.get();
  } else {
    // Two live inputs on one thread would share the kept buffers. This catches that, though only
    // where assert is enabled.
    assert(!kept.inUse);
    kept.inUse = true;
    parser_ = &kept.parser;
  }
}

DecodingInput::DecodingInput(PaddedText text) {
  takeParser(text.text.size());
  text_ = simdjson::padded_string_view(text.text.data(), text.text.size(),
                                       text.text.size() + kJsonReadPadding);
}

DecodingInput::DecodingInput(const std::string& text) {
  takeParser(text.size());
  const bool big = ownParser_ != nullptr;
  const std::string* input = &text;
  // Example: a size of 100 with a capacity of 110 leaves 10 spare, fewer than the padding, so the
  // text is copied.
  if (text.capacity() - text.size() < kJsonReadPadding) {
    std::string& copy = big ? ownCopy_ : kept.copy;
    copy.reserve(text.size() + kJsonReadPadding);
    copy.assign(text);
    input = &copy;
  }
  text_ = simdjson::padded_string_view(input->data(), input->size(), input->capacity());
}

DecodingInput::~DecodingInput() {
  if (!ownParser_) kept.inUse = false;
}

}  // namespace vessamoor::json
