// Test helper, built for both targets: prints how many processors the
// program under test would see, as the decoder counts them
// (sys::ProcessorCount) and as the C++ runtime does
// (std::thread::hardware_concurrency), so that a test can check what a
// wrapper such as as-processors shows a program, natively and under Wine.
//
//   processor_count   ->   "sys 4 runtime 4"
#include <cstdio>
#include <thread>

#include "sys/sys.h"

int main() {
  std::printf("sys %u runtime %u\n", sys::ProcessorCount(), std::thread::hardware_concurrency());
  return 0;
}
