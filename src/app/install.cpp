#include "app/install.h"

#include <string>

#include "app/log.h"
#include "fileops/remove.h"
#include "fileops/unzip.h"
#include "sys/timeline.h"

namespace app {
namespace {

void PrintBanner() {
  Print({"Installing Imagery......."});
  Print({""});
  Print({"DO NOT CLOSE THIS WINDOW UNTIL PROMPTED TO DO SO"});
  Print({""});
  Print({"Unzipped:"});
}

// An install takes minutes on a slow disk, with an operator at the console:
// the PC must not sleep, a click in the window must not stop it, Ctrl+C
// must not cut it short, and closing the window must leave a line in the
// run log saying where it stopped.
void BeginInstall() {
  // Without a thread to wait for signals, Ctrl+C is still ignored, and the
  // install runs on; only the interrupt line would be missing.
  (void)sys::HoldInterrupts(LogInterrupt);
  sys::KeepAwake();
  sys::ConsoleSelectionOff();
  sys::SetTitle("mapdata-update: removing old files");
}

// Called once the last file and the run log are on disk: from here the
// PC may sleep, and closing the window or Ctrl+C simply ends the program.
void EndOfInstall(const char* outcome) {
  EndInstall();
  sys::ReleaseInterrupts();
  sys::AllowSleep();
  sys::SetTitle(std::string("mapdata-update: ") + outcome);
}

// The run log's last line reaches the disk before the screen tells the
// operator that the window may be closed (and the PC perhaps switched off).
void ReportFailure(const sys::Error& error) {
  Logf("Error: %v", error.message());
  FlushLog();
  sys::ConsoleSelectionBack();
  EndOfInstall("failed");
  Print({"Error: ", error.message()});
  Print({""});
  Print({"Install Failed: See Log File"});
  Print({""});
  Print({"You may close this window now."});
}

// Both steps extract into fixed folders; step 2 runs only after step 1
// succeeded.
void InstallSteps() {
  sys::Error imagery = fileops::Unzip("48KRN2024.sid.zip", "C:\\MapData\\IMAGERY");
  if (!imagery.ok()) {
    ReportFailure(imagery);
    return;
  }
  Log({"Imagery Installation Installation Completed"});

  sys::Error documents = fileops::Unzip("NEW_MAP_MXD.zip", "C:\\MapData\\BDATASET");
  if (!documents.ok()) {
    ReportFailure(documents);
    return;
  }
  // The operator's console mode is back before the screen starts; the last
  // log line comes between its lines.
  sys::ConsoleSelectionBack();
  Print({""});
  Print({"Imagery/MXD Installation Completed"});
  Log({"MXD Installation Completed"});
  FlushLog();
  EndOfInstall("completed");
  Print({""});
  Print({""});
  Print({"You may now close this window."});
}

}  // namespace

void InstallRun() {
  TIMELINE_THREAD("main");
  BeginInstall();
  fileops::RemoveSupersededFiles();
  PrintBanner();
  InstallSteps();
  // Keep the window open until the operator closes it. Every log line is
  // already on disk, so ending from outside loses nothing. (The timeline
  // build writes its record here, after the last line.)
  TIMELINE_DUMP();
  sys::WaitForever();
}

}  // namespace app
