#include "engine/outcome.h"

namespace pairmend {

Outcome outcome_of(const SearchResult& result, const Md5Digest& target_md5) {
  const bool file_has_md5 = result.file_md5 == target_md5;
  if (result.crc_already_right) return file_has_md5 ? Outcome::intact : Outcome::no_md5_candidate;
  if (result.candidates == 0) return Outcome::no_crc_candidate;
  // A repair found is reported as found, whatever else holds: with the
  // file's own MD5 as the target, it would take a corrected file that
  // collides with the damaged one.
  if (result.matches.size() == 1) return Outcome::repaired;
  if (result.matches.size() > 1) return Outcome::several;
  return file_has_md5 ? Outcome::md5_is_damaged_files : Outcome::no_md5_candidate;
}

}  // namespace pairmend
