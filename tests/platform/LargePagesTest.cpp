#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/memory/LargePages.h"

namespace {

constexpr std::size_t kLargePage = std::size_t{2} << 20;

// The system's large page mode: "always", "madvise" or "never"; empty when unknown.
std::string largePageMode() {
  std::ifstream file("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string text;
  std::getline(file, text);
  const auto open = text.find('[');
  const auto close = text.find(']');
  if (open == std::string::npos || close == std::string::npos) return {};
  return text.substr(open + 1, close - open - 1);
}

// Whether the mapping that holds `address` may be backed with large pages, as the system says.
std::optional<bool> eligible(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t start = 0, end = 0;
    char dash = 0;
    std::istringstream header(line);
    if (header >> std::hex >> start >> dash >> end && dash == '-') {
      inside = start <= at && at < end;
    } else if (inside && line.rfind("THPeligible:", 0) == 0) {
      return line.find('1') != std::string::npos;
    }
  }
  return std::nullopt;
}

// Fresh anonymous memory, unmapped at the end.
struct Mapping {
  explicit Mapping(std::size_t bytes)
      : size(bytes),
        data(::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
  ~Mapping() {
    if (data != MAP_FAILED) ::munmap(data, size);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  std::size_t size;
  void* data;
};

TEST(LargePages, WholeLargePagesInsideTheRangeAreAdvisedAndNothingAroundThem) {
  const std::string mode = largePageMode();
  if (mode != "madvise" && mode != "always") GTEST_SKIP() << "no large pages: " << mode;
  Mapping fresh(4 * kLargePage);
  ASSERT_NE(fresh.data, MAP_FAILED);
  auto* bytes = static_cast<char*>(fresh.data);
  const auto start = reinterpret_cast<std::uintptr_t>(bytes);
  // From one byte in, so that the range starts off a large page boundary.
  char* const firstWhole = bytes + ((start + 1 + kLargePage - 1) / kLargePage * kLargePage - start);
  platform::adviseLargePages(bytes + 1, fresh.size - 1);
  EXPECT_EQ(eligible(firstWhole), true);
  if (mode == "madvise" && firstWhole != bytes + 1) {
    EXPECT_EQ(eligible(bytes), false);  // the part before the first whole large page
  }
  // Advice changes nothing that the memory holds.
  std::memset(bytes, 7, fresh.size);
  EXPECT_EQ(bytes[0], 7);
  EXPECT_EQ(bytes[fresh.size - 1], 7);
}

TEST(LargePages, RangesWithoutAWholeLargePageAreLeftAlone) {
  platform::adviseLargePages(nullptr, 0);
  char small[4096];
  std::memset(small, 3, sizeof small);
  platform::adviseLargePages(small, sizeof small);
  EXPECT_EQ(small[0], 3);
  EXPECT_EQ(small[sizeof small - 1], 3);
}

}  // namespace
