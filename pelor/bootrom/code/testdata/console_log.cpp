// SPDX-License-Identifier: Apache-2.0
#include "console_log.h"

#include <array>
#include <random>
#include <string_view>

namespace zelvo::lumet::pelor::testdata {
namespace {

// Builds a pseudo-random console log in memory from a seed. Whole sessions are appended to one
// string until it reaches the requested size, and that string is then handed over. Every random
// choice draws from the same generator, so adding, removing or reordering a draw changes the text
// that follows it for a given seed.
constexpr std::array<std::string_view, 6> kFiles = {
    "engine_fw_4.12.7.bin", "scanner_adf_2.3.1.bin", "panel_ui.img",
    "fonts.pak",            "BOOTROM",               "color_tables.dat"};

constexpr std::array<std::string_view, 8> kChatter = {
    "BOOT ROM v3.2 checksum 0x5a5a",
    "DRAM init: 2048 MiB, training OK",
    "eMMC: 8 GiB, rev 1.4",
    "Memory test ....................... passed",
    "Boot device: NAND, image at 0x00200000",
    "CPU1 online",
    "DLM,waiting for host",
    "EXT,link up 100 Mbit/s full duplex"};

class Writer {
 public:
  explicit Writer(std::uint32_t seed) : random_(seed) {}

  // The size is checked only between sessions, so the result usually overshoots `bytes` and never
  // ends mid-session; for 0 it is empty.
  std::string take(std::size_t bytes) {
    while (text_.size() < bytes) session();
    // Moving leaves `text_` unspecified, so a Writer serves one call.
    return std::move(text_);
  }

 private:
  // The distribution includes both bounds, hence `below - 1`: pick(4) yields 0 to 3. `below` must
  // be at least 1.
  int pick(int below) { return std::uniform_int_distribution<int>(0, below - 1)(random_); }
  std::string_view prefix() { return pick(4) == 0 ? "EXT," : "DLM,"; }
  // Callers pass views of temporary strings; these live until the call ends, and the text is
  // copied by then.
  void line(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    text_.append(a).append(b).append(c).push_back('\n');
  }
  void chatter(int lines) {
    for (int i = 0; i < lines; ++i) line(kChatter[static_cast<std::size_t>(pick(kChatter.size()))]);
  }

  // One download session: mode banners, files with progress, a verdict per
  // file, and a reboot or deep sleep at the end.
  void session() {
    chatter(2 + pick(4));
    line(prefix(), "Download Mode Version 2.", std::to_string(pick(20)));
    line(prefix(), std::string(3 + static_cast<std::size_t>(pick(6)), '-') + " Download Mode " +
                       std::string(3 + static_cast<std::size_t>(pick(6)), '-'));
    line(prefix(), std::string(12, '<') + " download-shell " + std::string(12, '>'));
    const int files = 1 + pick(4);
    for (int f = 0; f < files; ++f) file();
    switch (pick(4)) {
      case 0:
        line(prefix(), "+++ REBOOT +++");
        break;
      case 1:
        line(prefix(), "--- Please hit Reset Key to start shutdown. ---");
        break;
      case 2:
        line(prefix(), "+++ Switch OFF the power then ON. +++");
        break;
      default:
        line(prefix(), "DEEPSLEEP IN");
        chatter(1);
        line(prefix(), "DEEPSLEEP OUT");
    }
  }

  void file() {
    const std::string_view name = kFiles[static_cast<std::size_t>(pick(kFiles.size()))];
    line(prefix(), "///Upload '" + std::string(name) + "'. Do not cut power.///");
    if (name == "BOOTROM") line(prefix(), "[BOOTROM] Writing... Don't cut power!");
    // 10 to 49 steps, so the division below never meets zero.
    const int steps = 10 + pick(40);
    // The inclusive bound gives both 0% and 100%. Integer division rounds down: with 12 steps,
    // step 5 prints 41%.
    for (int s = 0; s <= steps; ++s) {
      line(prefix(), "[" + std::string(name) + "] ", std::to_string(s * 100 / steps) + "%");
      if (pick(16) == 0) chatter(1);
    }
    // Five of the eight values fall through to the plain OK.
    switch (pick(8)) {
      case 0:
        line(prefix(), "[ " + std::string(name) + " /Upload] NG!");
        line("ECODE,E", std::to_string(pick(100)), "," + std::to_string(pick(1000)));
        break;
      case 1:
        line(prefix(), "[" + std::string(name) + "] NOK, checksum error");
        break;
      case 2:
        // With the line feed that line() adds, this one ends in CR LF.
        line(prefix(), "[" + std::string(name) + "] Upgrading complete\r");
        break;
      default:
        line(prefix(), "[" + std::string(name) + "] OK");
    }
  }

  std::mt19937 random_;
  std::string text_;
};

}  // namespace

std::string consoleLog(std::uint32_t seed, std::size_t bytes) { return Writer(seed).take(bytes); }

}  // namespace zelvo::lumet::pelor::testdata
