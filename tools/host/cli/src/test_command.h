// SPDX-License-Identifier: Apache-2.0
#pragma once

// raxas-host test FILE|DIR...: runs scenarios as tests. Every file named,
// and every *.scenario under a folder named (recursively, in the order of
// their paths), runs in a raxas-host process of its own (the module and the
// platform's stand-ins hold process-wide state, so each file gets a fresh
// load), up to -j of them at once, each within a time limit. A file passes
// when it has expect lines, every one held, no line was rejected and the
// module was shut down cleanly.
//
// Standard output: one line a file, in the order of the paths, as each is
// known ("ok   PATH (12 ms)" or "FAIL PATH (15 ms): why", with what did not
// hold below it), then "N passed, N failed". Reports: --report junit=FILE
// (JUnit XML), --report tap (TAP 13 on standard output in place of the
// lines, or tap=FILE). --update rewrites the expect lines that did not hold
// from what happened, showing the change as a unified diff.
//
// Exit status: 0 every file passed (or was updated); 3 a file failed its
// expectations or had none (without --allow-empty); 2 a file had rejected
// lines; 1 a file could not be run to its end (a phase unconfirmed, the time
// limit, a crash, the module not loadable), a path could not be read, a
// folder held no scenario or a report could not be written; 64 a wrong
// command line. When several hold, the first of 1, 2, 3.
//
// Thread affinity: one thread; the children are watched with poll().

namespace zelvo::lumet::raxas::host {

// The subcommand's main: argv[0] is "test".
int TestMain(int argc, char** argv);

}  // namespace zelvo::lumet::raxas::host
