// Running out of memory is no fatal stop: the process aborts at once and
// says how many bytes it asked for. Replacing the global allocation
// functions is the one place where every allocation passes.
#include <cstdio>
#include <cstdlib>
#include <new>

#include "platform/fatal.h"

namespace {

using pairmend::abort_out_of_memory;

void* allocate(std::size_t size) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void* operator new(std::size_t size) {
  void* p = allocate(size);
  if (!p) abort_out_of_memory(size);
  return p;
}

void* operator new[](std::size_t size) {
  void* p = allocate(size);
  if (!p) abort_out_of_memory(size);
  return p;
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
