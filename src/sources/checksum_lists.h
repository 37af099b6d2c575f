// The checksum lists that people keep beside their files: an md5sum list
// (MD5SUMS, *.md5) and an SFV of the same files, each read as the tools
// that write them write them, and the two joined by name.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "sources/listed_file.h"

namespace pairmend {

// An md5sum list: "HASH  NAME" and "HASH *NAME" (GNU md5sum; also one
// space or tab alone, as md5sum --check takes it), with GNU's leading
// backslash where the name holds a backslash, a newline or a CR, which it
// then escapes; and "MD5 (NAME) = HASH" (BSD md5 and md5sum --tag) or
// OpenSSL's "MD5(NAME)= HASH". The hash is 32 hexadecimal digits, either
// case. In a name not escaped, backslashes separate folders (a list made
// on Windows). A UTF-8 byte order mark, CRLF line ends, blank lines and
// '#' comments are read as nothing. `quoted_name` names the list in the
// messages. Each entry has its name and MD5; a name listed twice is an
// error.
std::variant<std::vector<ListedFile>, SourceError> read_md5_list(std::span<const uint8_t> text,
                                                                 std::string_view quoted_name);

// An SFV: "NAME CRC32" lines (the CRC in 8 hex digits, after the last run
// of spaces or tabs, so that names may hold spaces; backslashes in names
// separate folders), ';' comments, blank lines, a byte order mark, CRLF
// line ends. Each entry has its name and CRC-32; a name listed twice is
// an error.
std::variant<std::vector<ListedFile>, SourceError> read_sfv(std::span<const uint8_t> text,
                                                            std::string_view quoted_name);

// The two lists of the same files joined by name: each entry of either,
// once, with the hashes of both where both list it, in the md5 list's
// order and then the SFV's others.
std::vector<ListedFile> join_lists(std::vector<ListedFile> md5_list, std::vector<ListedFile> sfv);

}  // namespace pairmend
