#pragma once

// The bootrom-classify command: classifies boot-ROM console text from files,
// or from standard input, and writes one record a line.
//
//   bootrom-classify [--format jsonl|text] [FILE...]
//
// Input is read and classified line by line, so memory stays bounded by the
// longest line; records come out in the order of the lines. A file that cannot
// be read is reported on `err` by name and the other files are still
// classified. "-" names standard input.
//
// Thread affinity: run() uses only its arguments; calls on different streams
// may run at the same time.

#include <istream>
#include <ostream>

#include "bootrom.h"

namespace zelvo::lumet::pelor::classify {

// One record in the jsonl form:
// {"type":8,"name":"MessageType_FileProgress","submatches":["fw","OK"],"succeeded":true,"failed":false}
// Invalid UTF-8 in a submatch is written as U+FFFD.
std::string toJsonLine(const Bootrom::Result& result);

// One record in the text form: type, name, verdict and the submatches as a
// JSON array, in aligned columns.
std::string toTextLine(const Bootrom::Result& result);

// Runs the command with its arguments (argv[0] is the program name), reading
// standard input from `in`. Returns the exit code: 0 on success, 1 when any
// file could not be read or the output could not be written, CLI11's code for
// a usage error.
int run(int argc, const char* const* argv, std::istream& in, std::ostream& out,
        std::ostream& err);

}  // namespace zelvo::lumet::pelor::classify
