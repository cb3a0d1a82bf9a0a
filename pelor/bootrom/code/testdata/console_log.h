// SPDX-License-Identifier: Apache-2.0
#pragma once

// A realistic boot-ROM console log for benchmarks and tests: firmware
// downloads with their progress lines, upload failures and error codes,
// reboots, deep sleep, and the chatter that matches no pattern. The same seed
// gives the same text on every machine.

#include <cstddef>
#include <cstdint>
#include <string>

namespace zelvo::lumet::pelor::testdata {

// At least `bytes` bytes of whole lines, each ended by a line feed.
std::string consoleLog(std::uint32_t seed, std::size_t bytes);

}  // namespace zelvo::lumet::pelor::testdata
