// GIO's content types on first use: the functions the platform stand-in calls, each forwarding
// to the real one in libgio-2.0.so.0 (which brings GLib). See LazyLibrary.h.
#pragma GCC visibility push(hidden)
#include <gio/gio.h>
#pragma GCC visibility pop

#include "platform/lazyload/LazyLibrary.h"

namespace {

constexpr const char* kLibgio = "libgio-2.0.so.0";

#define REAL(name) \
  static const auto real = platform::lazyload::resolveFunction<decltype(&name)>(kLibgio, #name)

}  // namespace

#pragma GCC visibility push(hidden)
extern "C" {

gchar* g_content_type_guess(const gchar* filename, const guchar* data, gsize size,
                            gboolean* uncertain) {
  REAL(g_content_type_guess);
  return real(filename, data, size, uncertain);
}

gboolean g_content_type_is_unknown(const gchar* type) {
  REAL(g_content_type_is_unknown);
  return real(type);
}

gboolean g_content_type_is_a(const gchar* type, const gchar* supertype) {
  REAL(g_content_type_is_a);
  return real(type, supertype);
}

void g_free(gpointer memory) {
  REAL(g_free);
  real(memory);
}

}  // extern "C"
#pragma GCC visibility pop
