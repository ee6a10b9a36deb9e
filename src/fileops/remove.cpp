#include "fileops/remove.h"

#include "app/log.h"
#include "sys/sys.h"

namespace fileops {
namespace {

struct Superseded {
  const char* full_path;
  const char* display_name;
};

// The 2017 imagery data set with its side files, then the six old map
// documents.
constexpr Superseded kSuperseded[] = {
    {"C:\\MapData\\IMAGERY\\48KRN2017.sid", "48KRN2017.sid"},
    {"C:\\MapData\\IMAGERY\\48KRN2017.sid.xml", "48KRN2017.sid.xml"},
    {"C:\\MapData\\IMAGERY\\48KRN2017.sdw", "48KRN2017.sdw"},
    {"C:\\MapData\\IMAGERY\\48KRN2017.sid.aux.xml", "48KRN2017.sid.aux.xml"},
    {"C:\\MapData\\IMAGERY\\48KRN2017.sid.ovr", "48KRN2017.sid.ovr"},
    {"C:\\MapData\\BDATASET\\48CADB.mxd", "48CADB.mxd"},
    {"C:\\MapData\\BDATASET\\48CADBTRN.mxd", "48CADBTRN.mxd"},
    {"C:\\MapData\\BDATASET\\48CADBSTG.mxd", "48CADBSTG.mxd"},
    {"C:\\MapData\\BDATASET\\48MOBILEB.mxd", "48MOBILEB.mxd"},
    {"C:\\MapData\\BDATASET\\48MOBILEBTRN.mxd", "48MOBILEBTRN.mxd"},
    {"C:\\MapData\\BDATASET\\48MOBILEBSTG.mxd", "48MOBILEBSTG.mxd"},
};

}  // namespace

void DeleteOld(const std::string& full_path, const std::string& display_name) {
  sys::Error removed = sys::Remove(full_path);
  if (removed.ok()) {
    app::Logf("Successfully deleted file: %v ", display_name);
  } else {
    app::Logf("Error: %v", removed.message());
  }
}

void RemoveSupersededFiles() {
  for (const Superseded& file : kSuperseded) DeleteOld(file.full_path, file.display_name);
}

}  // namespace fileops
