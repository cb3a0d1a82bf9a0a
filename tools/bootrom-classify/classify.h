// SPDX-License-Identifier: Apache-2.0
#pragma once

// The bootrom-classify command: classifies boot-ROM console text from files,
// or from standard input, and writes one record a line.
//
//   bootrom-classify [--format jsonl|text] [FILE...]
//
// Input is read and classified line by line, so memory stays bounded by the
// longest line; records come out in the order of the lines, each naming the
// input and the line it came from. A file that cannot be read is reported on
// `err` by name and the other files are still classified. "-" names standard
// input. Exit codes are those of tools/common/tool_support.h.
//
// Thread affinity: run() uses only its arguments; calls on different streams
// may run at the same time.

#include <cstddef>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "bootrom.h"

namespace zelvo::lumet::pelor::classify {

// Where a record came from: the input as named on the command line ("-" for
// standard input) and the number of its line, from 1.
struct Location {
  std::string_view file;
  std::size_t line = 0;
};

// One record in the jsonl form:
// {"file":"console.log","line":7,"type":8,"name":"MessageType_FileProgress",
//  "submatches":["fw","OK"],"succeeded":true,"failed":false}
// A text that is not valid UTF-8 is written with U+FFFD in place of each bad
// sequence, and its exact bytes follow as lowercase hex, two digits a byte:
// "file_hex" after "file" when the name is not valid UTF-8, "submatches_hex"
// (the hex of every submatch, in order) after "submatches" when any
// submatch is not. Without those fields the texts are exact.
std::string toJsonLine(const Location& where, const Bootrom::Result& result);

// One record in the text form, "FILE:LINE: " and then type, name, verdict
// and the submatches as a JSON array in aligned columns. The file name is
// written as a JSON string when it holds a control character or is not
// valid UTF-8, as is otherwise.
std::string toTextLine(const Location& where, const Bootrom::Result& result);

// The description of both output forms that --help shows.
extern const char* const kOutputHelp;

// The exit codes that --help lists: this command's own.
std::string exitStatusHelp();

// Runs the command with its arguments (argv[0] is the program name), reading
// standard input from `in`. Returns the exit code: kExitOk on success,
// kExitFailure when any file could not be read or the output could not be
// written, kExitUsage for a wrong command line; every message on `err`
// starts with "bootrom-classify: ".
int run(int argc, const char* const* argv, std::istream& in, std::ostream& out,
        std::ostream& err);

}  // namespace zelvo::lumet::pelor::classify
