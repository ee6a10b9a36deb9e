// Runs the end-to-end tests against one binary: native, or a Windows .exe
// under Wine.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "e2e/harness.h"

using e2e::TheTarget;

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!e2e::ParseTarget(argc, argv)) {
    fprintf(stderr, "usage: e2e_tests --binary=PATH (--drive-c=DIR | --wine-prefix=DIR)\n");
    return 2;
  }
  if (TheTarget().wine) {
    // One Wine server for all runs, so that no run's server holds its pipes.
    // A server that an earlier run left for this prefix serves as well, so
    // a refusal to start a second one is no failure.
    std::string start = "WINEPREFIX='" + TheTarget().wine_prefix +
                        "' WINEDEBUG=-all wineserver -p </dev/null >/dev/null 2>&1";
    (void)std::system(start.c_str());
  }
  int status = RUN_ALL_TESTS();
  if (TheTarget().wine) {
    std::string stop = "WINEPREFIX='" + TheTarget().wine_prefix + "' wineserver -k >/dev/null 2>&1";
    (void)std::system(stop.c_str());
  }
  return status;
}
