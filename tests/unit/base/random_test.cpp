// Tests for the random byte source.
#include "base/random.h"

#include <gtest/gtest.h>

namespace qv::base {
namespace {

TEST(BaseRandomTest, BytesAndHex) {
  auto empty = RandomBytes(0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // Two independent 256-bit draws match by chance far too rarely to make the inequality below
  // flaky.
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);

  // The argument counts bytes, not digits; each byte becomes two digits, so 16 gives 32.
  auto hex = RandomHex(16);
  ASSERT_TRUE(hex.has_value());
  EXPECT_EQ(hex->size(), 32u);
  EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos) << *hex;
}

}  // namespace
}  // namespace qv::base
