// test-label: service
#include <gtest/gtest.h>
#include <windows.h>
#include <rpc.h>

#include <cstring>
#include <string>

#include "compat/win32/fault_injection.h"
#include "core/platform_posix.h"

namespace keelstone {
namespace {

TEST(GenerateUUIDWindows, BufferSizesAndLocalOnlyRefusal) {
  char small[36];
  std::memset(small, 'x', sizeof small);
  EXPECT_FALSE(GenerateUUID(small, sizeof small));
  EXPECT_EQ(small[0], '\0');

  char exact[37];
  std::memset(exact, 'x', sizeof exact);
  ASSERT_TRUE(GenerateUUID(exact, sizeof exact));
  EXPECT_EQ(std::strlen(exact), 36u);
  for (size_t i = 0; i < 36; ++i) {
    const char c = exact[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(c, '-');
    } else {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << exact;
    }
  }
  char other[37];
  ASSERT_TRUE(GenerateUUID(other, sizeof other));
  EXPECT_STRNE(exact, other);

  win32::InjectFailure("UuidCreate", RPC_S_UUID_LOCAL_ONLY);
  char refused[64];
  std::memset(refused, 'x', sizeof refused);
  EXPECT_FALSE(GenerateUUID(refused, sizeof refused));
  EXPECT_EQ(refused[0], '\0');
  win32::ClearInjectedFailures();
}

}  // namespace
}  // namespace keelstone
