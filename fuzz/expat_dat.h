// The DAT reader held to libexpat: the same documents well-formed, and for
// those the same entries, read here from expat's element events by the
// catalogue's rules restated. Documents beyond what the reader takes are
// compared no further than "the reader refused it": an internal DTD
// subset; a declared encoding other than UTF-8 or a version other than
// 1.x; a name beyond ASCII; an entity that an external DTD may define
// (expat skips it, or drops it from an attribute's value unreported).
// Expat is told the bytes are UTF-8, as the reader reads them.
//
// Used by fuzz_dat, and by dat_expat_test on the fuzz seeds in the test
// build, where expat is found.
#pragma once

#include <expat.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sources/dat_file.h"

namespace fuzzref {

#if defined(__clang__)
#define EXPAT_DAT_PLAIN __attribute__((noinline, no_sanitize("coverage")))
#else
#define EXPAT_DAT_PLAIN
#endif

// What expat makes of a document.
struct ExpatDat {
  bool well_formed = false;
  bool beyond_reader = false;      // holds what the reader refuses (see above)
  bool may_define_entity = false;  // an external DTD
  bool entity_unknown = false;     // and an '&' that may be one of its entities
  bool entry_fault = false;        // a rom or disk that is no entry
  std::vector<pairmend::ListedFile> entries;
  std::string version, encoding;
  int standalone = -1;

  // Walking the elements.
  struct Open {
    std::string name;
    std::optional<std::string> group;
    std::set<std::string> entry_names;
  };
  std::vector<Open> open;
};

inline bool has_wide_byte(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

template <size_t N>
std::optional<std::array<uint8_t, N>> hex_bytes(std::string_view text) {
  if (text.size() != 2 * N) return std::nullopt;
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i) {
    const char* first = text.data() + 2 * i;
    const auto [end, ec] = std::from_chars(first, first + 2, out[i], 16);
    if (ec != std::errc{} || end != first + 2) return std::nullopt;
  }
  return out;
}

// A rom or disk under a game or machine, by the rules the reader keeps.
EXPAT_DAT_PLAIN inline void expat_entry(ExpatDat& dat, ExpatDat::Open& group,
                                        std::string_view element, const XML_Char** attributes) {
  const auto value = [&](const char* key) -> std::optional<std::string_view> {
    for (const XML_Char** a = attributes; *a; a += 2) {
      if (std::strcmp(a[0], key) == 0) return std::string_view(a[1]);
    }
    return std::nullopt;
  };
  const auto fault = [&] { dat.entry_fault = true; };
  const std::optional<std::string_view> name = value("name");
  if (!group.group || group.group->empty() || !name || name->empty()) return fault();
  pairmend::ListedFile file;
  for (const char c : *name) file.name += c == '\\' ? '/' : c;
  file.group = *group.group;
  if (element == "rom") {
    if (const auto size = value("size")) {
      uint64_t n = 0;
      const auto [end, ec] = std::from_chars(size->data(), size->data() + size->size(), n, 10);
      if (ec != std::errc{} || end != size->data() + size->size()) return fault();
      file.size = n;
    }
    if (const auto crc = value("crc")) {
      uint32_t n = 0;
      const auto [end, ec] = std::from_chars(crc->data(), crc->data() + crc->size(), n, 16);
      if (crc->empty() || crc->size() > 8 || ec != std::errc{} || end != crc->data() + crc->size())
        return fault();
      file.crc = n;
    }
  }
  if (const auto md5 = value("md5")) {
    if (!(file.md5 = hex_bytes<16>(*md5))) return fault();
  }
  if (const auto sha1 = value("sha1")) {
    if (!(file.sha1 = hex_bytes<20>(*sha1))) return fault();
  }
  if (const auto sha256 = value("sha256")) {
    if (!(file.sha256 = hex_bytes<32>(*sha256))) return fault();
  }
  if (!group.entry_names.insert(file.name).second) return fault();
  dat.entries.push_back(std::move(file));
}

EXPAT_DAT_PLAIN inline void XMLCALL expat_start(void* user, const XML_Char* name,
                                                const XML_Char** attributes) {
  auto& dat = *static_cast<ExpatDat*>(user);
  const std::string_view element(name);
  if (has_wide_byte(element)) dat.beyond_reader = true;
  for (const XML_Char** a = attributes; *a; a += 2) {
    if (has_wide_byte(a[0])) dat.beyond_reader = true;
  }
  if (!dat.entry_fault && !dat.open.empty()) {
    ExpatDat::Open& parent = dat.open.back();
    if ((parent.name == "game" || parent.name == "machine") &&
        (element == "rom" || element == "disk")) {
      expat_entry(dat, parent, element, attributes);
    }
  }
  ExpatDat::Open opened;
  opened.name = element;
  if (element == "game" || element == "machine") {
    for (const XML_Char** a = attributes; *a; a += 2) {
      if (std::strcmp(a[0], "name") == 0) opened.group = a[1];
    }
  }
  dat.open.push_back(std::move(opened));
}

EXPAT_DAT_PLAIN inline void XMLCALL expat_end(void* user, const XML_Char*) {
  static_cast<ExpatDat*>(user)->open.pop_back();
}

EXPAT_DAT_PLAIN inline void XMLCALL expat_declaration(void* user, const XML_Char* version,
                                                      const XML_Char* encoding, int standalone) {
  auto& dat = *static_cast<ExpatDat*>(user);
  dat.version = version ? version : "";
  dat.encoding = encoding ? encoding : "";
  dat.standalone = standalone;
  std::string lower;
  for (const char c : dat.encoding)
    lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (encoding && lower != "utf-8") dat.beyond_reader = true;
  const std::string_view v(dat.version);
  const bool one_x = v.size() > 2 && v.substr(0, 2) == "1." &&
                     v.find_first_not_of("0123456789", 2) == std::string_view::npos;
  if (version && !one_x) dat.beyond_reader = true;
}

EXPAT_DAT_PLAIN inline void XMLCALL expat_doctype(void* user, const XML_Char* name,
                                                  const XML_Char* sysid, const XML_Char*,
                                                  int has_internal_subset) {
  auto& dat = *static_cast<ExpatDat*>(user);
  if (has_internal_subset || has_wide_byte(name)) dat.beyond_reader = true;
  if (sysid) dat.may_define_entity = true;
}

EXPAT_DAT_PLAIN inline void XMLCALL expat_instruction(void* user, const XML_Char* target,
                                                      const XML_Char*) {
  if (has_wide_byte(target)) static_cast<ExpatDat*>(user)->beyond_reader = true;
}

EXPAT_DAT_PLAIN inline void XMLCALL expat_skipped(void* user, const XML_Char*, int) {
  static_cast<ExpatDat*>(user)->beyond_reader = true;
}

// Whether the text holds '&' other than before '#' or one of XML's five
// entities: where expat has taken the document, such a reference (or an
// '&' in a comment, CDATA or a literal, which this does not tell apart)
// may be one an external DTD defines.
EXPAT_DAT_PLAIN inline bool other_entity_reference(std::string_view text) {
  for (size_t at = text.find('&'); at != std::string_view::npos; at = text.find('&', at + 1)) {
    const std::string_view rest = text.substr(at + 1);
    bool known = rest.substr(0, 1) == "#";
    for (const std::string_view e : {"lt;", "gt;", "amp;", "apos;", "quot;"}) {
      known = known || rest.substr(0, e.size()) == e;
    }
    if (!known) return true;
  }
  return false;
}

EXPAT_DAT_PLAIN inline ExpatDat expat_read(std::span<const uint8_t> data) {
  ExpatDat dat;
  XML_Parser parser = XML_ParserCreate("UTF-8");
  XML_SetUserData(parser, &dat);
  XML_SetElementHandler(parser, expat_start, expat_end);
  XML_SetXmlDeclHandler(parser, expat_declaration);
  XML_SetStartDoctypeDeclHandler(parser, expat_doctype);
  XML_SetProcessingInstructionHandler(parser, expat_instruction);
  XML_SetSkippedEntityHandler(parser, expat_skipped);
  dat.well_formed = XML_Parse(parser, reinterpret_cast<const char*>(data.data()),
                              static_cast<int>(data.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  dat.entity_unknown = dat.well_formed && dat.may_define_entity && dat.standalone != 1 &&
                       other_entity_reference(text);
  return dat;
}

// Where read_dat and expat disagree on the document, what they disagree
// on; nullptr where they agree.
inline const char* dat_disagreement(std::span<const uint8_t> data) {
  const auto read = pairmend::read_dat(data, "'fuzz.dat'");
  const ExpatDat dat = expat_read(data);
  if (const auto* error = std::get_if<pairmend::SourceError>(&read)) {
    if (!dat.well_formed) return nullptr;
    if (dat.beyond_reader || dat.entity_unknown) return nullptr;
    if (!dat.entry_fault) return "read_dat refused a document expat takes, with entries that hold";
    if (error->message.find(": not well-formed: ") != std::string::npos ||
        error->message.find(": not supported: ") != std::string::npos) {
      return "read_dat called a well-formed document of faulty entries not well-formed";
    }
    return nullptr;
  }
  const auto& entries = std::get<std::vector<pairmend::ListedFile>>(read);
  if (!dat.well_formed) return "read_dat took a document expat finds not well-formed";
  if (dat.entry_fault) return "read_dat took entries that the rules refuse";
  if (dat.beyond_reader) return "read_dat took a document beyond what it reads";
  if (entries.size() != dat.entries.size()) return "read_dat read another number of entries";
  for (size_t i = 0; i < entries.size(); ++i) {
    const pairmend::ListedFile& a = entries[i];
    const pairmend::ListedFile& b = dat.entries[i];
    if (a.name != b.name || a.group != b.group) return "read_dat read another name or group";
    if (a.size != b.size || a.crc != b.crc) return "read_dat read another size or CRC-32";
    if (a.md5 != b.md5 || a.sha1 != b.sha1 || a.sha256 != b.sha256)
      return "read_dat read another hash";
  }
  return nullptr;
}

#undef EXPAT_DAT_PLAIN

}  // namespace fuzzref
