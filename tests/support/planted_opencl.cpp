// A stand-in OpenCL.dll with no OpenCL in it: loading it is all it notices.
// It leaves the path of the copy loaded in the environment, so that the
// test sees which copy, if any, a load took.
#include "support/planted_opencl.h"
#include "support/windows_api.h"

// The loader's entry point, which no header declares.
extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID);

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    wchar_t path[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(self, path, MAX_PATH);
    ::SetEnvironmentVariableW(pairmend::test::PLANTED_OPENCL_LOADED,
                              n > 0 && n < MAX_PATH ? path : L"(a path too long to show)");
  }
  return TRUE;
}
