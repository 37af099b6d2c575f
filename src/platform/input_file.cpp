// What both systems share of reading a file: the rest of it into memory,
// on read_some.
#include "platform/platform.h"
#include "platform/read_to_end.h"

namespace pairmend {

std::variant<FileBytes, OsError> read_rest_of_file(InputFile& file, const FileFacts& facts,
                                                   const ReadProgress& progress) {
  auto read = read_to_end(
      facts.size, [&file](uint8_t* into, uint64_t want) { return read_some(file, into, want); },
      progress);
  if (auto* bytes = std::get_if<FileBytes>(&read)) bytes->kept = facts.kept;
  return read;
}

}  // namespace pairmend
