#pragma once

#include <string>

#include "sys/sys.h"

namespace fileops {

// Creates path and every missing parent. An existing directory is success;
// a plain file in the way fails with the mkdir error for that path.
sys::Error MakeDirAll(const std::string& path, unsigned perm);

// Extracts every entry of the archive into destination, in central-directory
// order. Prints "     -Completed: <name>" and logs "Unzipped File: <target>"
// for each file; stops at the first failure and returns it. Entries outside
// the destination, or with a NUL byte in their name, are refused with
// "<target>: illegal file path", and encrypted files (marked so in their
// central or local record) with "zip: unsupported encryption", before
// anything is made for them. Names and targets in these lines and texts are
// shown as sys::Printable shows them. Files get the entry's permission bits
// (0777 at most). Memory that cannot be had is a failure too ("out of
// memory", or "zip: out of memory" from the reader).
sys::Error Unzip(const std::string& archive_path, const std::string& destination);

}  // namespace fileops
