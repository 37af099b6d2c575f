// The folders a test makes for its cases in the temporary directory, and
// what a test reads back from the files there: names, bytes, permissions.
// Paths are UTF-8, as temp_path gives them.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/types.h>
#endif

namespace pairmend::test {

// A new, empty folder `name` in the temporary directory, and the folders
// on the way to it: whatever an earlier round of the same case left there
// (a repeated run of the suite) is removed first, so that a case that
// checks a folder's names sees only its own.
std::string new_folder(const std::string& name);

// The names of every entry in `folder`, files and folders alike, as UTF-8.
std::set<std::string> names_in(const std::string& folder);

// The whole of a file; a file that cannot be read fails the test (and
// reads as empty).
std::vector<uint8_t> file_bytes(const std::string& path);

// A text as the bytes a file holds.
std::vector<uint8_t> bytes_of(const std::string& text);

#ifndef _WIN32
// A file's permission bits with set-user-ID, set-group-ID and sticky;
// 07777, which no file the program makes has, where it cannot be looked at.
mode_t mode_of(const std::string& path);
#endif

}  // namespace pairmend::test
