// SPDX-License-Identifier: Apache-2.0
#pragma once

// Feeder records of the engine interface, 4 bytes each. The 16-bit fields are
// in the machine's byte order.

#include <cstdint>
#include <cstring>
#include <vector>

// Feeder cover state; bit 1 (0x02) of `status` is set while the cover is open.
struct YS_FEEDCOVER {
  std::uint8_t status;
  std::uint8_t reserved[3];
};

// Feeder jam indications, one bit each, numbered 0 to 15.
struct YS_FEEDJAM {
  std::uint16_t jam;
  std::uint16_t reserved;
};

// Feeder alert; non-zero `alert` means the alert is on.
struct YS_FEEDALERT {
  std::uint16_t alert;
  std::uint16_t reserved;
};

static_assert(sizeof(YS_FEEDCOVER) == 4);
static_assert(sizeof(YS_FEEDJAM) == 4);
static_assert(sizeof(YS_FEEDALERT) == 4);

namespace zelvo::iface::pelori {

// Event ids under which the feeder records are subscribed.
inline constexpr int kFeedCoverEventId = 848;
inline constexpr int kFeedJamEventId = 864;
inline constexpr int kFeedAlertEventId = 880;

// The 4 bytes of a jam or alert record whose leading 16-bit field is
// `value` (for a cover record, its low byte is the status).
inline std::vector<std::uint8_t> FieldRecord(std::uint16_t value) {
  std::vector<std::uint8_t> bytes(4, 0);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

}  // namespace zelvo::iface::pelori
