#include "app/install.h"

#include "app/log.h"
#include "fileops/remove.h"
#include "fileops/unzip.h"

namespace app {
namespace {

void PrintBanner() {
  Print({"Installing Imagery......."});
  Print({""});
  Print({"DO NOT CLOSE THIS WINDOW UNTIL PROMPTED TO DO SO"});
  Print({""});
  Print({"Unzipped:"});
}

// The run log's last line reaches the disk before the screen tells the
// operator that the window may be closed (and the PC perhaps switched off).
void ReportFailure(const sys::Error& error) {
  Logf("Error: %v", error.message());
  FlushLog();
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
  Print({""});
  Print({"Imagery/MXD Installation Completed"});
  Log({"MXD Installation Completed"});
  FlushLog();
  Print({""});
  Print({""});
  Print({"You may now close this window."});
}

}  // namespace

void InstallRun() {
  fileops::RemoveSupersededFiles();
  PrintBanner();
  InstallSteps();
  // Keep the window open until the operator closes it. Every log line is
  // already on disk, so ending from outside loses nothing.
  sys::WaitForever();
}

}  // namespace app
