/*
 * Joins a relative path onto the compiled-in HVX_BUILD_DIR or HVX_SOURCE_DIR with one slash
 * between.
 */
#include "test_paths.h"

namespace hvxtest {

std::string buildPath(const std::string &relative) { return std::string(HVX_BUILD_DIR) + "/" + relative; }

std::string sourcePath(const std::string &relative) { return std::string(HVX_SOURCE_DIR) + "/" + relative; }

}  // namespace hvxtest
