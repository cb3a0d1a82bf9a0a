// SPDX-License-Identifier: Apache-2.0
#pragma once

// The `raxas-host serve` subcommand: reads its command line and the token
// file, then serves the module until a signal ends the serving (serve.h holds
// the server it runs).
//
//   if (argc > 1 && std::string(argv[1]) == "serve") return serve::ServeMain(argc - 1, argv + 1);
//
// Thread affinity: the process's main thread; it blocks SIGINT, SIGTERM and
// SIGHUP first, so that every thread it makes leaves them to it.

namespace zelvo::lumet::raxas::host::serve {

// argv[0] is "serve"; returns the exit code.
int ServeMain(int argc, char** argv);

}  // namespace zelvo::lumet::raxas::host::serve
