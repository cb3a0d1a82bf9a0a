// SPDX-License-Identifier: Apache-2.0
#pragma once

// The command line of raxas-host, whole: `raxas-host [options] [SCENARIO]`
// replays a scenario, `raxas-host test ...` runs scenarios as tests and
// `raxas-host serve ...` serves the module live; --help tells each.
//
//   int main(int argc, char** argv) { return zelvo::lumet::raxas::host::HostMain(argc, argv); }
//
// Returns the exit code (tools/common/tool_support.h). A module that left
// code running when it was shut down ends the process without unloading it
// (std::_Exit) rather than returning.
//
// Thread affinity: the process's main thread, once.

namespace zelvo::lumet::raxas::host {

int HostMain(int argc, char** argv);

}  // namespace zelvo::lumet::raxas::host
