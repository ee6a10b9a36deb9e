#pragma once

namespace app {

// The run after start-up: removal pass, banner, the two install steps, the
// failure or success screen, then the endless wait. Never returns.
[[noreturn]] void InstallRun();

}  // namespace app
