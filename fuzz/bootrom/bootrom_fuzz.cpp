// SPDX-License-Identifier: Apache-2.0
// Classifies arbitrary text with level-2 tracing on and checks what every
// record must satisfy, and that trying every pattern gives the same records
// as trying only those whose gate admits the line. Any exception out of
// parse() ends the run as a crash.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "bootrom.h"
#include "bootrom_internal.h"
#include "bootrom_reference.h"
#include "quast/sink.h"

namespace {

using namespace zelvo::lumet::pelor;

// The number of capture groups of each type's pattern; -1 for a type that no
// pattern yields.
int groupsOf(MessageType type) {
  switch (type) {
    case MessageType_BootromError:
    case MessageType_UploadingFileFailed:
    case MessageType_FileProgress:
      return 2;
    case MessageType_UploadingFile:
      return 1;
    case MessageType_DownloadModeOrange:
    case MessageType_DownloadMode:
    case MessageType_DownloadShell:
    case MessageType_WritingBootrom:
    case MessageType_Rebooting:
    case MessageType_RequestRebootViaResetKey:
    case MessageType_RequestRebootViaPowerSwitch:
    case MessageType_DeepSleepEnter:
    case MessageType_DeepSleepLeave:
      return 0;
    case MessageType_Other:
      break;
  }
  return -1;
}

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Traces are formatted from the input but not written anywhere.
  quast::setSink([](const quast::Record&) {});
  quast::setTraceLevel(2);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  const auto every = reference::classifyEveryPattern(text, detail::compiledPatterns());
  const auto results = Bootrom::parse(std::move(text));
  check(results == every);
  // A line matches at most the writing notice and the file progress.
  check(results.size() <= 2 * lines);
  for (const Bootrom::Result& result : results) {
    check(static_cast<int>(result.submatches.size()) == groupsOf(result.type));
    if (result.submatches.size() != 2) check(!result.succeeded && !result.failed);
    if (result.type == MessageType_UploadingFileFailed) {
      check(result.submatches[1] == "NG" && result.failed);
    }
    if (result.type == MessageType_BootromError) check(!result.succeeded && !result.failed);
  }
  return 0;
}
