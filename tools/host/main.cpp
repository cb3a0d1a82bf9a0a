// SPDX-License-Identifier: Apache-2.0
// raxas-host: loads the scanner-error module and replays scenarios against
// it, runs them as tests, or serves it live (cli/include/host_main.h).
#include "host_main.h"

int main(int argc, char** argv) { return zelvo::lumet::raxas::host::HostMain(argc, argv); }
