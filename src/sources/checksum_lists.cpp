#include "sources/checksum_lists.h"

#include <string>
#include <unordered_map>
#include <utility>

#include "platform/shown_text.h"
#include "sources/source_fields.h"

namespace pairmend {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool all_blank(std::string_view text) {
  for (const char c : text) {
    if (!is_blank(c)) return false;
  }
  return true;
}

// Calls `read(line, number)` for each line of the text, numbered from 1,
// after a byte order mark, with the CR of a CRLF end dropped; stops at
// the first error it returns.
template <typename Read>
std::optional<SourceError> for_each_line(std::span<const uint8_t> bytes, Read read) {
  std::string_view text = without_byte_order_mark(bytes);
  size_t number = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto error = read(line, number)) return error;
  }
  return std::nullopt;
}

// The entries read so far, and the line that gave each name, so that a
// name listed twice is named with both lines.
class Entries {
 public:
  explicit Entries(std::string_view quoted_name) : quoted_name_(quoted_name) {}

  std::optional<SourceError> add(ListedFile entry, size_t line) {
    const auto [at, added] = line_of_.emplace(entry.name, line);
    if (!added) {
      return SourceError{joined({quoted_name_, " lists ", quoted_text(entry.name), " twice (lines ",
                                 std::to_string(at->second), " and ", std::to_string(line), ")"})};
    }
    entries_.push_back(std::move(entry));
    return std::nullopt;
  }

  std::vector<ListedFile> take() { return std::move(entries_); }

 private:
  std::string_view quoted_name_;
  std::vector<ListedFile> entries_;
  std::unordered_map<std::string, size_t> line_of_;
};

// Why a line is no entry.
struct Fault {
  std::string what;
};

// A line's name, or why it is none.
using NameOrFault = std::variant<std::string, Fault>;

constexpr std::string_view NO_NAME = "no file name";
constexpr std::string_view NUL_IN_NAME = "a NUL byte in the name";

// The name of a line that GNU md5sum escaped (it starts with '\'): "\\"
// for a backslash, "\n" for a newline and "\r" for a carriage return,
// which are then part of the name. Its backslashes are its own, not
// separators: it was written where a name may hold one.
NameOrFault unescaped_name(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '\\') {
      out += name[i];
      continue;
    }
    const char next = i + 1 < name.size() ? name[i + 1] : '\0';
    switch (next) {
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      default:
        return Fault{"a backslash in the escaped name that is no \\\\, \\n or \\r"};
    }
    ++i;
  }
  return out;
}

// The name as a list gives it: escaped, or with backslashes as folder
// separators; never empty, never with a NUL byte.
NameOrFault listed_name(std::string_view name, bool escaped) {
  if (name.empty()) return Fault{std::string(NO_NAME)};
  if (name.find('\0') != std::string_view::npos) return Fault{std::string(NUL_IN_NAME)};
  if (!escaped) return with_slashes(name);
  return unescaped_name(name);
}

size_t hex_run(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && hex_digit_value(text[n]) >= 0) ++n;
  return n;
}

constexpr std::string_view NOT_MD5_LINE =
    "not an md5sum line (HASH  NAME, HASH *NAME or MD5 (NAME) = HASH)";

// One line of an md5sum list that is neither blank nor a comment: its
// entry, or why it is none.
std::variant<ListedFile, Fault> md5_line(std::string_view line) {
  // md5sum --check takes lines indented by hand too.
  while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
  const bool escaped = line.starts_with('\\');
  if (escaped) line.remove_prefix(1);

  std::string_view name;
  std::string_view hash;
  // "MD5 (NAME) = HASH" from md5sum --tag and BSD md5, and OpenSSL's
  // "MD5(NAME)= HASH": the hash is after the last '=', which no hash holds.
  if (line.starts_with("MD5 (") || line.starts_with("MD5(")) {
    line.remove_prefix(line[3] == ' ' ? 5 : 4);
    const size_t equals = line.rfind('=');
    if (equals == std::string_view::npos) return Fault{std::string(NOT_MD5_LINE)};
    hash = line.substr(equals + 1);
    if (hash.starts_with(' ')) hash.remove_prefix(1);
    name = line.substr(0, equals);
    if (name.ends_with(' ')) name.remove_suffix(1);
    if (!name.ends_with(')')) return Fault{std::string(NOT_MD5_LINE)};
    name.remove_suffix(1);
    if (hash.size() != 32 || hex_run(hash) != 32) {
      return Fault{"the hash is not 32 hexadecimal digits"};
    }
    if (name.empty()) return Fault{"no file name between the parentheses"};
  } else {
    // "HASH  NAME" and "HASH *NAME"; md5sum --check also takes one space
    // or a tab alone before the name, as some tools write it.
    const std::string_view first = line.substr(0, line.find_first_of(" \t"));
    const size_t digits = hex_run(first);
    if (digits == first.size() && digits != 32) {
      return Fault{
          joined({"the hash has ", std::to_string(digits),
                  digits == 1 ? " hexadecimal digit" : " hexadecimal digits", ", not 32"})};
    }
    if (digits != 32) {
      if (first.size() == 32) return Fault{"the hash is not 32 hexadecimal digits"};
      return Fault{std::string(NOT_MD5_LINE)};
    }
    hash = line.substr(0, 32);
    line.remove_prefix(32);
    if (line.empty() || all_blank(line)) return Fault{"no file name after the hash"};
    if (!is_blank(line.front())) return Fault{std::string(NOT_MD5_LINE)};
    line.remove_prefix(1);
    if (line.starts_with(' ') || line.starts_with('*')) line.remove_prefix(1);
    if (line.empty()) return Fault{"no file name after the hash"};
    name = line;
  }

  NameOrFault listed = listed_name(name, escaped);
  if (auto* fault = std::get_if<Fault>(&listed)) return std::move(*fault);
  ListedFile entry;
  entry.name = std::move(std::get<std::string>(listed));
  entry.md5 = parse_hex_digest<16>(hash);
  return entry;
}

constexpr std::string_view NOT_SFV_LINE = "not an SFV line (NAME CRC32)";

// One line of an SFV that is neither blank nor a comment.
std::variant<ListedFile, Fault> sfv_line(std::string_view line) {
  while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
  const size_t last_blank = line.find_last_of(" \t");
  const std::string_view crc_text =
      last_blank == std::string_view::npos ? line : line.substr(last_blank + 1);
  const std::optional<uint32_t> crc =
      crc_text.size() == 8 ? parse_hex_crc(crc_text, 8) : std::nullopt;
  if (!crc) {
    if (last_blank == std::string_view::npos) return Fault{std::string(NOT_SFV_LINE)};
    return Fault{"the CRC-32 after the name is not 8 hexadecimal digits"};
  }
  std::string_view name;
  if (last_blank != std::string_view::npos) {
    const size_t name_end = line.find_last_not_of(" \t", last_blank);
    if (name_end != std::string_view::npos) name = line.substr(0, name_end + 1);
  }
  NameOrFault listed = listed_name(name, false);
  if (auto* fault = std::get_if<Fault>(&listed))
    return Fault{joined({fault->what, " before the CRC-32"})};
  ListedFile entry;
  entry.name = std::move(std::get<std::string>(listed));
  entry.crc = crc;
  return entry;
}

// A list of one entry a line, read by `read_line`, with the lines that
// start with `comment` and the blank ones passed over.
template <typename ReadLine>
std::variant<std::vector<ListedFile>, SourceError> read_list(std::span<const uint8_t> text,
                                                             std::string_view quoted_name,
                                                             char comment, ReadLine read_line) {
  Entries entries(quoted_name);
  auto error =
      for_each_line(text, [&](std::string_view line, size_t number) -> std::optional<SourceError> {
        if (all_blank(line) || line.front() == comment) return std::nullopt;
        auto read = read_line(line);
        if (auto* fault = std::get_if<Fault>(&read)) {
          return SourceError{line_message(quoted_name, number, fault->what)};
        }
        return entries.add(std::move(std::get<ListedFile>(read)), number);
      });
  if (error) return std::move(*error);
  return entries.take();
}

// Each field that `into` lacks, from `from`.
void fill_missing(ListedFile& into, ListedFile&& from) {
  if (!into.size) into.size = from.size;
  if (!into.crc) into.crc = from.crc;
  if (!into.md5) into.md5 = from.md5;
  if (!into.sha1) into.sha1 = from.sha1;
  if (!into.sha256) into.sha256 = from.sha256;
  if (into.group.empty()) into.group = std::move(from.group);
}

}  // namespace

std::variant<std::vector<ListedFile>, SourceError> read_md5_list(std::span<const uint8_t> text,
                                                                 std::string_view quoted_name) {
  return read_list(text, quoted_name, '#', md5_line);
}

std::variant<std::vector<ListedFile>, SourceError> read_sfv(std::span<const uint8_t> text,
                                                            std::string_view quoted_name) {
  return read_list(text, quoted_name, ';', sfv_line);
}

std::vector<ListedFile> join_lists(std::vector<ListedFile> md5_list, std::vector<ListedFile> sfv) {
  std::vector<ListedFile> joined;
  joined.reserve(md5_list.size() + sfv.size());
  std::unordered_map<std::string, size_t> index_of;
  for (std::vector<ListedFile>* list : {&md5_list, &sfv}) {
    for (ListedFile& entry : *list) {
      const auto [at, added] = index_of.emplace(entry.name, joined.size());
      if (added) {
        joined.push_back(std::move(entry));
      } else {
        fill_missing(joined[at->second], std::move(entry));
      }
    }
  }
  return joined;
}

}  // namespace pairmend
