// SPDX-License-Identifier: Apache-2.0
// The positions at which the platform calls the system configuration's
// operations, read from the compiler's own pointers to virtual members.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zelvo/iface/systemconfig/system_config.h"

namespace {

using namespace zelvo::iface::systemconfig;

// The entry of the table that a pointer to a virtual member function names,
// counted from 0. Under the Itanium C++ ABI such a pointer holds one plus the
// entry's offset in bytes, followed by the adjustment of `this`.
template <class Member>
std::size_t entryOf(Member member) {
  struct Representation {
    std::uintptr_t pointer;
    std::ptrdiff_t adjustment;
  } representation;
  static_assert(sizeof(Member) == sizeof(Representation));
  std::memcpy(&representation, &member, sizeof representation);
  EXPECT_EQ(representation.pointer % sizeof(void*), 1u) << "not a virtual member";
  return (representation.pointer - 1) / sizeof(void*);
}

TEST(SystemConfigLayoutTest, OperationsSitWhereThePlatformCallsThem) {
  EXPECT_EQ(entryOf(&ISystemConfig::openSession), 2u);
  EXPECT_EQ(entryOf(&IConfigSession::endRead), 3u);
  EXPECT_EQ(entryOf(&IConfigSession::scannerConfiguration), 7u);
  EXPECT_EQ(entryOf(&IScannerConfiguration::isScannerInstalled), 2u);
  EXPECT_EQ(entryOf(&IScannerConfiguration::isAdfInstalled), 3u);
}

TEST(SystemConfigLayoutTest, ReservedEntriesFillTheSessionsUnusedPositions) {
  EXPECT_EQ(entryOf(&IConfigSession::reservedOperation2), 2u);
  EXPECT_EQ(entryOf(&IConfigSession::reservedOperation4), 4u);
  EXPECT_EQ(entryOf(&IConfigSession::reservedOperation5), 5u);
  EXPECT_EQ(entryOf(&IConfigSession::reservedOperation6), 6u);
}

}  // namespace
