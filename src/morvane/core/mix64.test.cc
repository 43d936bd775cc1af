#include "morvane/core/mix64.h"

#include <gtest/gtest.h>

namespace morvane {

TEST(mix64, is_splitmix64s_output_function) {
  // SplitMix64 seeded with 0 adds the golden gamma to its state before each output; its first
  // outputs, as its reference implementation gives them.
  const uint64_t expected[] = {0xE220A8397B1DCDAFull, 0x6E789E6AA1B965F4ull, 0x06C45D188009454Full,
                               0xF88BB8A8724C81ECull};
  uint64_t state = 0;
  for (uint64_t e : expected) EXPECT_EQ(mix64(state += kGoldenGamma), e);
}

}  // namespace morvane
