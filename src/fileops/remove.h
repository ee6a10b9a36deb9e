#pragma once

#include <string>

namespace fileops {

// Removes one path and logs the outcome; never fails towards its caller.
void DeleteOld(const std::string& full_path, const std::string& display_name);

// Removes the superseded data set and map documents, in a fixed order.
void RemoveSupersededFiles();

}  // namespace fileops
