// A DAT is outside input: a catalogue downloaded from a preservation
// project, or any file that starts like XML. Whatever its bytes, the
// reader must not crash, must call well-formed exactly what libexpat
// calls well-formed (within what it reads: see expat_dat.h), and must read
// the entries that expat's events give by the catalogue's rules.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "expat_dat.h"
#include "reference.h"
#include "sources/dat_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> text(data, size);
  if (const char* what = fuzzref::dat_disagreement(text)) fuzzref::disagree(what);

  const auto read = pairmend::read_dat(text, "'fuzz.dat'");
  if (const auto* entries = std::get_if<std::vector<pairmend::ListedFile>>(&read)) {
    fuzzref::expect(pairmend::looks_like_xml(text),
                    "read_dat took a document that does not look like XML");
    for (const pairmend::ListedFile& e : *entries) {
      fuzzref::expect(!e.name.empty(), "an entry without a name");
      fuzzref::expect(e.name.find('\0') == std::string::npos, "a NUL byte in an entry's name");
      fuzzref::expect(e.name.find('\\') == std::string::npos,
                      "a backslash left in an entry's name");
    }
  } else {
    fuzzref::expect(!std::get<pairmend::SourceError>(read).message.empty(),
                    "an error without a message");
  }
  return 0;
}
