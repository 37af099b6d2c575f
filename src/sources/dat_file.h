// A catalogue of disc images and ROMs as preservation projects publish
// them (Logiqx XML DAT: <rom name size crc md5 sha1 sha256/> under <game>
// or <machine>), read by a strict reader of the XML that DATs use:
// elements, attributes, comments, processing instructions, a DOCTYPE
// without an internal subset, CDATA, the five predefined entities and
// character references; nothing is fetched, no entity defined.
#pragma once

#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "sources/listed_file.h"

namespace pairmend {

// Each <rom> (and <disk>, which has neither CRC-32 nor size) directly in
// a <game> or <machine>, in the document's order, with the group's name
// and the backslashes of its own name read as folder separators; an entry
// without a name or in a group without one, with a malformed hash or
// size, or the same name twice in one group, is an error, as is a
// document that is not well-formed or that needs more than this reader
// reads (an internal subset, an encoding other than UTF-8, an entity
// other than XML's five, element or attribute names beyond ASCII).
std::variant<std::vector<ListedFile>, SourceError> read_dat(std::span<const uint8_t> text,
                                                            std::string_view quoted_name);

// Whether the bytes begin as an XML document (after a byte order mark and
// white space, "<?xml" or "<"), which is how a DAT is told from a list.
bool looks_like_xml(std::span<const uint8_t> text);

}  // namespace pairmend
