// What the POSIX and the Windows halves of the run support each give the
// part that is the same on both (run_program.cpp). Not for tests: they use
// run_program.h.
#pragma once

#include <filesystem>
#include <string>

namespace pairmend::test::os {

// A new directory of this process's own in the system's temporary folder.
std::filesystem::path make_temp_dir();

// A test's UTF-8 name as the file system takes it, and back.
std::filesystem::path path_of(const std::string& text);
std::string text_of(const std::filesystem::path& path);

}  // namespace pairmend::test::os
