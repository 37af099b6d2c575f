#include "device/opencl_api.h"

#include <optional>

#include "platform/platform.h"

namespace pairmend {

namespace {

// F is deduced from the table's member, so each address is cast to the type declared for that
// function; a wrong declaration there would go unnoticed here.
template <class F>
bool find(void* library, const char* name, F& function) {
  function = reinterpret_cast<F>(library_function(library, name));
  return function != nullptr;
}

std::optional<OpenClApi> load() {
  void* library = load_system_library("libOpenCL.so.1", L"OpenCL.dll");
  if (!library) return std::nullopt;
  OpenClApi api{};
  const bool all =
      find(library, "clGetPlatformIDs", api.GetPlatformIDs) &&
      find(library, "clGetPlatformInfo", api.GetPlatformInfo) &&
      find(library, "clGetDeviceIDs", api.GetDeviceIDs) &&
      find(library, "clGetDeviceInfo", api.GetDeviceInfo) &&
      find(library, "clCreateContext", api.CreateContext) &&
      find(library, "clCreateCommandQueue", api.CreateCommandQueue) &&
      find(library, "clCreateProgramWithSource", api.CreateProgramWithSource) &&
      find(library, "clBuildProgram", api.BuildProgram) &&
      find(library, "clGetProgramBuildInfo", api.GetProgramBuildInfo) &&
      find(library, "clCreateKernel", api.CreateKernel) &&
      find(library, "clCreateBuffer", api.CreateBuffer) &&
      find(library, "clSetKernelArg", api.SetKernelArg) &&
      find(library, "clEnqueueWriteBuffer", api.EnqueueWriteBuffer) &&
      find(library, "clEnqueueReadBuffer", api.EnqueueReadBuffer) &&
      find(library, "clEnqueueNDRangeKernel", api.EnqueueNDRangeKernel) &&
      find(library, "clFlush", api.Flush) && find(library, "clFinish", api.Finish) &&
      find(library, "clGetEventInfo", api.GetEventInfo) &&
      find(library, "clGetEventProfilingInfo", api.GetEventProfilingInfo) &&
      find(library, "clSetEventCallback", api.SetEventCallback) &&
      find(library, "clCreateUserEvent", api.CreateUserEvent) &&
      find(library, "clSetUserEventStatus", api.SetUserEventStatus) &&
      find(library, "clGetKernelWorkGroupInfo", api.GetKernelWorkGroupInfo) &&
      find(library, "clReleaseEvent", api.ReleaseEvent) &&
      find(library, "clReleaseMemObject", api.ReleaseMemObject) &&
      find(library, "clReleaseKernel", api.ReleaseKernel) &&
      find(library, "clReleaseProgram", api.ReleaseProgram) &&
      find(library, "clReleaseCommandQueue", api.ReleaseCommandQueue) &&
      find(library, "clReleaseContext", api.ReleaseContext);
  if (!all) return std::nullopt;
  return api;
}

}  // namespace

const OpenClApi* opencl_api() {
  // Initialised once even when threads arrive together; a failed load is kept too, and not tried
  // again.
  static const std::optional<OpenClApi> api = load();
  return api ? &*api : nullptr;
}

}  // namespace pairmend
