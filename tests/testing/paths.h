#pragma once

#include <string>

// Where the tests find the program and the source tree. Worked out when the tests run, from the
// test binary's own folder (the build folder), so that nothing in a compile command names a
// checkout or a build folder: the same source compiles to the same object in any folder.
namespace testutil {

// The folder of the running test binary.
const std::string& BuildDir();

// The program under test: $TAVRIN_PROGRAM, else tavrin-system-update beside the test binary.
const std::string& ProgramPath();

// The top of the source tree: $TAVRIN_SOURCE_DIR, else the source folder the build folder was
// configured from (its CMakeCache.txt).
const std::string& SourceDir();

}  // namespace testutil
