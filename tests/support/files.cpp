// The folders and files of the tests' temporary directory.
#include "support/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/run_program.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace pairmend::test {

std::string new_folder(const std::string& name) {
  const std::string folder = temp_path(name);
  // A missing folder is no error to remove_all, so a first run passes too. A real failure throws,
  // and the case does not go on with old files.
  std::filesystem::remove_all(fs_path(folder));
  std::filesystem::create_directories(fs_path(folder));
  return folder;
}

std::set<std::string> names_in(const std::string& folder) {
  std::set<std::string> names;
  // The iterator leaves out the entries . and .. and does not go down into subfolders.
  for (const auto& entry : std::filesystem::directory_iterator(fs_path(folder))) {
    names.insert(utf8_of(entry.path().filename().native()));
  }
  return names;
}

std::vector<uint8_t> file_bytes(const std::string& path) {
  // Binary mode keeps Windows from turning CR LF into LF.
  std::ifstream in(fs_path(path), std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  // These iterators take each byte as it is, white space included.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

#ifndef _WIN32
mode_t mode_of(const std::string& path) {
  // The mask drops the file type: 0100644 becomes 0644.
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}
#endif

}  // namespace pairmend::test
