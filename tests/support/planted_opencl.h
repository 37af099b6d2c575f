// The stand-in OpenCL.dll that opencl_library_test plants where a careless
// load would find it (support/planted_opencl.cpp), and how it tells the
// test that it was loaded.
#pragma once

namespace pairmend::test {

// Set in the process's environment, to the path of the copy loaded, when
// the stand-in is loaded.
inline constexpr wchar_t PLANTED_OPENCL_LOADED[] = L"PAIRMEND_PLANTED_OPENCL_LOADED";

}  // namespace pairmend::test
