/*
 * Compares shortHostName with a direct gethostname call: the result must hold no dot and begin the
 * full name.
 */
#include "cli/internal/sys/host.hpp"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace vorn::sys {
namespace {

TEST(ShortHostName, UpToTheFirstDot) {
  const std::string h = shortHostName();
  EXPECT_EQ(h.find('.'), std::string::npos);
  char buf[256] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  EXPECT_TRUE(std::string(buf).starts_with(h));
}

}  // namespace
}  // namespace vorn::sys
