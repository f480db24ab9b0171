// The module's version entry point, which Node.js asks before registering the module.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(GroupLocatorModule, DeclaresNodeApiVersion8) {
  // Lazy binding: the Node-API functions the module needs are only there inside Node.js.
  void* module = ::dlopen(GROUP_LOCATOR_MODULE, RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  using VersionFunction = std::int32_t (*)();
  auto version =
      reinterpret_cast<VersionFunction>(::dlsym(module, "node_api_module_get_api_version_v1"));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version(), 8);
  ::dlclose(module);
}

}  // namespace
