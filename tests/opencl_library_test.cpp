// The OpenCL library is the system's only. Copies of a stand-in OpenCL.dll
// sit in this test program's folder (the build puts one there) and in its
// current folder (the test puts one there): a load that searched either,
// as a plain LoadLibraryW does, would run whatever a planted copy holds,
// in a program that reads the user's files.
//
// Under Wine a plain load takes Wine's own opencl.dll even where a file of
// that name is found first; CTest runs this test with Wine told to prefer
// a native copy (WINEDLLOVERRIDES=opencl=n,b), as Windows always does, so
// that a load that searched the program's folder would take the stand-in.
// Wine cannot show the current folder's copy the same way: a plain search
// reaches it only after the system folder, where Wine always has its
// opencl.dll. That copy is still checked never to be loaded.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "support/windows_api.h"

#include "device/lane_device.h"
#include "device/opencl_api.h"
#include "support/planted_opencl.h"

namespace pairmend::test {
namespace {

namespace fs = std::filesystem;

// The copy of the stand-in loaded since the mark was last cleared, or an
// empty path.
fs::path planted_copy_loaded() {
  wchar_t path[MAX_PATH + 1] = L"";
  const DWORD n = ::GetEnvironmentVariableW(PLANTED_OPENCL_LOADED, path, MAX_PATH + 1);
  return n > 0 && n <= MAX_PATH ? fs::path(path) : fs::path();
}

void clear_mark() { ::SetEnvironmentVariableW(PLANTED_OPENCL_LOADED, nullptr); }

fs::path module_path(HMODULE module) {
  wchar_t path[MAX_PATH + 1] = L"";
  const DWORD n = ::GetModuleFileNameW(module, path, MAX_PATH + 1);
  return n > 0 && n <= MAX_PATH ? fs::path(path) : fs::path();
}

fs::path system_folder() {
  wchar_t path[MAX_PATH + 1] = L"";
  const UINT n = ::GetSystemDirectoryW(path, MAX_PATH + 1);
  return n > 0 && n <= MAX_PATH ? fs::path(path) : fs::path();
}

// A folder of this process's own, current for the test's length, with a
// copy of the stand-in in it; removed at the end.
struct CurrentFolder {
  explicit CurrentFolder(const fs::path& stand_in)
      : folder(fs::temp_directory_path() / (L"pairmend-opencl-" + std::to_wstring(::GetCurrentProcessId()))),
        before(fs::current_path()) {
    fs::create_directories(folder);
    fs::copy_file(stand_in, folder / L"OpenCL.dll", fs::copy_options::overwrite_existing);
    fs::current_path(folder);
  }
  ~CurrentFolder() {
    fs::current_path(before);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  fs::path folder;
  fs::path before;
};

TEST(OpenClLibrary, NeverTakenFromTheProgramsFolderOrTheCurrentOne) {
  const fs::path beside_program = module_path(nullptr).parent_path() / L"OpenCL.dll";
  ASSERT_TRUE(fs::exists(beside_program)) << beside_program << ": the build puts it there";
  const CurrentFolder current(beside_program);
  clear_mark();

  // First the plain search, to show that the stand-in is where it looks.
  // The copy is unloaded again, or every later load of OpenCL.dll would
  // be handed the module already loaded under that name.
  {
    ASSERT_EQ(::GetModuleHandleW(L"OpenCL.dll"), nullptr) << "loaded before the test began";
    const HMODULE plain = ::LoadLibraryW(L"OpenCL.dll");
    ASSERT_NE(plain, nullptr);
    const fs::path taken = planted_copy_loaded();
    const fs::path plain_path = module_path(plain);
    ::FreeLibrary(plain);
    ASSERT_FALSE(taken.empty())
        << "a plain load took " << plain_path
        << ", not the stand-in beside the program: under Wine, run the test with "
           "WINEDLLOVERRIDES=opencl=n,b, as CTest does";
    EXPECT_TRUE(fs::equivalent(taken, beside_program)) << taken;
    ASSERT_EQ(::GetModuleHandleW(L"OpenCL.dll"), nullptr) << "the stand-in stayed loaded";
    clear_mark();
  }

  // The program's own load, and a listing of the devices through it.
  const OpenClApi* api = opencl_api();
  (void)find_lane_devices([](unsigned, bool) { return false; });
  EXPECT_EQ(planted_copy_loaded(), fs::path()) << "the stand-in was loaded";
  const HMODULE loaded = ::GetModuleHandleW(L"OpenCL.dll");
  if (api) {
    EXPECT_NE(loaded, nullptr);
  }
  if (loaded) {
    EXPECT_TRUE(fs::equivalent(module_path(loaded).parent_path(), system_folder()))
        << module_path(loaded) << " is not in " << system_folder();
  }
}

}  // namespace
}  // namespace pairmend::test
