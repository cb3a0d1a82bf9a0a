// SPDX-License-Identifier: Apache-2.0
#include <iostream>

#include "classify.h"

int main(int argc, char** argv) {
  // Must precede any stream I/O, which starts inside run() on these streams.
  std::ios::sync_with_stdio(false);
  return zelvo::lumet::pelor::classify::run(argc, argv, std::cin, std::cout, std::cerr);
}
