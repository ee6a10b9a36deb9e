// mapdata-update: replaces the map data set of this PC in one run.
// Takes no arguments, reads no input; everything it needs is fixed.
#include "app/install.h"
#include "app/startup.h"

int main() {
  app::StartUp();
  app::InstallRun();
}
