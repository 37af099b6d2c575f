// An environment variable set or unset for as long as an object lives,
// then put back as it was: for tests of what the code reads from the
// environment, in their own process.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace pairmend::test {

class ScopedVariable {
 public:
  // `value` null: unset.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    put(value);
  }
  ~ScopedVariable() { put(old_ ? old_->c_str() : nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  void put(const char* value) {
#ifdef _WIN32
    // An empty value removes the variable: Windows keeps no empty ones.
    ::_putenv_s(name_, value ? value : "");
#else
    if (value) {
      ::setenv(name_, value, 1);
    } else {
      ::unsetenv(name_);
    }
#endif
  }

  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace pairmend::test
