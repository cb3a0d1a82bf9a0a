// SPDX-License-Identifier: Apache-2.0
#pragma once

// Classifier of the console text that an engine's boot ROM prints while it
// downloads firmware, reboots or sleeps.
//
//   for (const Bootrom::Result& result : Bootrom::parse(consoleText)) {
//     if (result.type == MessageType_FileProgress && result.failed) { ... }
//   }
//
// parse() splits the text at line feeds (a carriage return stays in its line)
// and matches every line, as a whole, against a fixed table of patterns in
// ascending order of MessageType. Every matching pattern gives one Result, so
// one line can give several; results come in the order of the lines and,
// within a line, in ascending order of type. With tracing at level 2 on, the
// text, every match and every captured group are traced (component "TAVIR").
//
// Thread affinity: parse() and typeName() may be called from any thread, at
// the same time; they only read tables that are built once and never change.

#include <string>
#include <string_view>
#include <vector>

namespace zelvo::lumet::pelor {

// Kinds of boot-ROM console message. 4 is not used; no pattern yields
// MessageType_Other.
enum MessageType : int {
  MessageType_BootromError = 0,
  MessageType_DownloadModeOrange = 1,
  MessageType_DownloadMode = 2,
  MessageType_DownloadShell = 3,
  MessageType_WritingBootrom = 5,
  MessageType_UploadingFile = 6,
  MessageType_UploadingFileFailed = 7,
  MessageType_FileProgress = 8,
  MessageType_Rebooting = 9,
  MessageType_RequestRebootViaResetKey = 10,
  MessageType_RequestRebootViaPowerSwitch = 11,
  MessageType_DeepSleepEnter = 12,
  MessageType_DeepSleepLeave = 13,
  MessageType_Other = 14,
};

class Bootrom {
 public:
  // One match of a console line against the pattern of `type`.
  struct Result {
    // Texts of capture groups 1, 2, ... of the pattern; empty for a group
    // that took no part in the match.
    std::vector<std::string> submatches;
    MessageType type = MessageType_Other;
    // Verdicts on the second of exactly two submatches: failed when it
    // contains "NG", "NOK" or "error"; succeeded when it contains "OK" and
    // did not fail, or when it contains "Upgrading complete". Both stay
    // false for any other number of submatches.
    bool succeeded = false;
    bool failed = false;

    friend bool operator==(const Result&, const Result&) = default;
  };

  // Classifies every line of `message`. Raises boost::regex_error if a
  // pattern of the table does not compile (none does). A pattern on which the
  // regular-expression engine gives up for a line (its complexity or memory
  // limits) counts as not matching that line; this is traced at level 2.
  static std::vector<Result> parse(std::string message);

  // The name of `type` ("MessageType_FileProgress"), or "UNKNOWN" for a value
  // that names no message type.
  static std::string_view typeName(MessageType type);
};

}  // namespace zelvo::lumet::pelor
