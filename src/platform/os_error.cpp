#include "platform/platform.h"

namespace pairmend {

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::not_found: return "not found";
    case ErrorKind::permission_denied: return "permission denied";
    case ErrorKind::is_a_directory: return "is a directory";
    case ErrorKind::out_of_memory: return "out of memory";
    case ErrorKind::interrupted: return "interrupted";
    case ErrorKind::invalid_input: return "invalid input";
    case ErrorKind::broken_pipe: return "broken pipe";
    case ErrorKind::storage_full: return "storage full";
    case ErrorKind::other: return "other error";
  }
  return "other error";
}

std::string describe(const OsError& error) {
  std::string text(error_kind_name(error.kind));
  if (error.code != 0 || !error.message.empty()) {
    text += " (os error " + std::to_string(error.code) + "): " + error.message;
  }
  return text;
}

}  // namespace pairmend
