// The Node-API module: gives JavaScript `containerPathForAppGroup`, the path of an app group's
// shared container. The Node-API functions are not linked: they are resolved from the process
// that loads the module, when it loads it. Only the two entry points are exported (exports.map).

#include <node_api.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "addon/group-locator/GroupIdentifier.h"
#include "platform/appgroup/AppGroupContainer.h"

namespace {

constexpr const char* kFunctionName = "containerPathForAppGroup";
constexpr const char* kArgumentError =
    "containerPathForAppGroup takes the app group identifier as a string";

// The container path for the identifier in `bytes`, or none. Nothing may escape into Node as a
// C++ exception, so a failed allocation on the way also gives none.
std::optional<std::string> containerPath(const char* bytes, std::size_t count) noexcept {
  try {
    const auto identifier = grouplocator::decodeGroupIdentifier(bytes, count);
    if (!identifier) return std::nullopt;
    auto path = platform::appGroupContainerPath(*identifier);
    if (!path) return std::nullopt;
    return path->native();
  } catch (...) {
    return std::nullopt;
  }
}

// Every temporary of a call (the decoded identifier, the path) is owned by this frame and freed
// when it returns, so repeated calls leave nothing behind.
napi_value containerPathForAppGroup(napi_env env, napi_callback_info info) {
  std::size_t argumentCount = 1;
  napi_value argument = nullptr;
  if (napi_get_cb_info(env, info, &argumentCount, &argument, nullptr, nullptr) != napi_ok) {
    return nullptr;
  }

  // At most 255 bytes of text and the terminating zero; a longer identifier is cut to what fits.
  std::array<char, 256> buffer;
  std::size_t byteCount = 0;
  // The count test comes first, so that the string is not read when the count is wrong.
  if (argumentCount != 1 || napi_get_value_string_utf8(env, argument, buffer.data(), buffer.size(),
                                                       &byteCount) != napi_ok) {
    napi_throw_type_error(env, nullptr, kArgumentError);
    return nullptr;
  }

  napi_value result = nullptr;
  const auto path = containerPath(buffer.data(), byteCount);
  const napi_status status =
      path ? napi_create_string_utf8(env, path->c_str(), NAPI_AUTO_LENGTH, &result)
           : napi_get_null(env, &result);
  return status == napi_ok ? result : nullptr;
}

}  // namespace

extern "C" {

NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1() {
  return 8;
}

// Sets the function on the exports object it is given and returns that same object. Should
// Node-API refuse either step, returns no value, which leaves the exports as they were.
NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  napi_value function = nullptr;
  if (napi_create_function(env, kFunctionName, NAPI_AUTO_LENGTH, containerPathForAppGroup, nullptr,
                           &function) != napi_ok ||
      napi_set_named_property(env, exports, kFunctionName, function) != napi_ok) {
    return nullptr;
  }
  return exports;
}

}  // extern "C"
