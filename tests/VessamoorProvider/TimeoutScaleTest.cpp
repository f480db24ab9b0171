/*
 * Checks which texts parseTimeoutScale accepts: only a plain decimal or exponent number above 0
 * and at most 1, never one with a sign, spaces, a unit, a comma, hex, nan, inf or one that
 * underflows.
 */
#include <gtest/gtest.h>

#include "macos/VessamoorProvider/internal/TimeoutScale.h"

namespace vessamoor {
namespace {

TEST(TimeoutScale, OnlyAPlainNumberAbove0AndAtMost1Counts) {
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"0.01", 0.01}, {"1", 1.0},    {"0.5", 0.5},   {"1e-2", 0.01}, {".25", 0.25},
      {"", {}},       {"0", {}},     {"-0.5", {}},   {"+0.5", {}},   {" 0.5", {}},
      {"0.5 ", {}},   {"0.5s", {}},  {"2", {}},      {"1.0001", {}}, {"nan", {}},
      {"inf", {}},    {"0x0.1", {}}, {"1e-400", {}}, {"abc", {}},    {"0,5", {}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parseTimeoutScale(text), expected) << text;
}

}  // namespace
}  // namespace vessamoor
