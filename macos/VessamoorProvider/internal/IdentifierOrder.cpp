#include "macos/VessamoorProvider/internal/IdentifierOrder.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <numeric>

namespace vessamoor {
namespace {

struct FreeBytes {
  void operator()(utf8proc_uint8_t* bytes) const { std::free(bytes); }
};
using NormalForm = std::unique_ptr<utf8proc_uint8_t, FreeBytes>;

bool isAscii(std::string_view text) {
  unsigned char any = 0;
  for (const char c : text) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

}  // namespace

std::vector<std::size_t> identifierOrder(std::span<const std::string_view> identifiers) {
  // The text each identifier is ordered by: its normal form, which `forms` owns, or itself.
  std::vector<std::string_view> texts(identifiers.begin(), identifiers.end());
  std::vector<NormalForm> forms;
  for (std::string_view& text : texts) {
    // ASCII text is in Normalization Form C already. Normalizing only the rest is what keeps a
    // change set of plain identifiers fast: bench_enumeration's "enumerateChanges of 1000000
    // items" takes 3,823 ms when every identifier is normalized and 2,245 ms when ASCII is
    // skipped, in one run (1.70x; 1.65x at 100,000 items, 1.60x at 10,000).
    if (isAscii(text)) continue;
    utf8proc_uint8_t* mapped = nullptr;
    // The length is given, so an identifier may hold a NUL character.
    const utf8proc_ssize_t length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                     static_cast<utf8proc_ssize_t>(text.size()), &mapped,
                     static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    NormalForm form(mapped);
    if (length < 0) continue;  // not UTF-8: ordered by its own bytes
    text = std::string_view(reinterpret_cast<const char*>(form.get()),
                            static_cast<std::size_t>(length));
    forms.push_back(std::move(form));
  }
  std::vector<std::size_t> order(texts.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // A string_view compares its bytes as unsigned, and UTF-8's byte order is its code point order.
  std::stable_sort(order.begin(), order.end(),
                   [&texts](std::size_t a, std::size_t b) { return texts[a] < texts[b]; });
  return order;
}

}  // namespace vessamoor
