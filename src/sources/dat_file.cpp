/*
 * Turns the text of a DAT into a list of entries, or into one error that names the line of the
 * first fault. The constructor normalises line ends, then read() checks every character and walks
 * the document once: declaration, DOCTYPE, root element, and whatever trails it. The parsing
 * methods share one position, which each moves past what it has read, and each returns false once
 * an error is recorded, so callers simply pass the false up. Start tags push onto a stack of open
 * elements and end tags pop it; a rom or disk becomes an entry only when the element on top of the
 * stack is a game or machine.
 */
#include "sources/dat_file.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "platform/shown_text.h"
#include "platform/utf8.h"
#include "sources/source_fields.h"

namespace pairmend {

namespace {

// XML reads every CRLF and every lone CR as one LF, before anything else.
std::string with_lf_line_ends(std::string_view text) {
  // The result is never longer than the input, so one reservation is enough.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
    } else {
      out += '\n';
      // The LF of a CRLF is skipped because its CR has already given the LF: "a\r\n\rb" becomes
      // "a\n\nb", two line ends and not three.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
  }
  return out;
}

// The reader sees no raw CR, as they are gone from its copy of the text, but looks_like_xml calls
// this on the bytes as they came.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The characters XML allows anywhere in a document.
bool is_xml_char(uint32_t cp) {
  // NUL, the surrogates, U+FFFE and U+FFFF are left out. As NUL is refused before parsing starts,
  // a '\0' from peek() can only mean the end of the document.
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// A colon counts as an ordinary letter and prefixes get no meaning, so <x:rom> is an element named
// "x:rom" and no entry.
bool is_ascii_name_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
}

bool is_ascii_name_char(char c) {
  return is_ascii_name_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// Whether a character beyond ASCII may be part of a name in XML 1.0
// (fifth edition). Such names are refused as beyond what DATs use (their
// element and attribute names are all ASCII), and this tells that
// refusal from a name that is simply wrong.
bool is_wider_name_char(uint32_t cp) {
  return cp == 0xB7 || (cp >= 0xC0 && cp <= 0xD6) || (cp >= 0xD8 && cp <= 0xF6) ||
         (cp >= 0xF8 && cp <= 0x37D) || (cp >= 0x37F && cp <= 0x1FFF) ||
         (cp >= 0x200C && cp <= 0x200D) || (cp >= 0x203F && cp <= 0x2040) ||
         (cp >= 0x2070 && cp <= 0x218F) || (cp >= 0x2C00 && cp <= 0x2FEF) ||
         (cp >= 0x3001 && cp <= 0xD7FF) || (cp >= 0xF900 && cp <= 0xFDCF) ||
         (cp >= 0xFDF0 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0xEFFFF);
}

// The characters a public identifier may hold.
bool is_pubid_char(char c) {
  // LF stands here without CR, since line ends are already normalised when an identifier is
  // checked.
  constexpr std::string_view OTHERS = " \n-'()+,./:=?;!*#@$_%";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         OTHERS.find(c) != std::string_view::npos;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Both ends are passed to std::equal, so texts of different lengths are unequal and neither is
  // read past its end.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return lower(x) == lower(y);
  });
}

// The name is a view into the reader's document, while the value is a copy, since reading
// references and white space can change it.
struct Attribute {
  std::string_view name;
  std::string value;  // with its references read and its white space as spaces
};

// Null means that the attribute is absent, which differs from one that is there but empty: a rom
// may leave out its size, but size="" is an error. The pointer is into the vector and holds only
// while that is unchanged.
const std::string* attribute(const std::vector<Attribute>& attributes, std::string_view name) {
  for (const Attribute& a : attributes) {
    if (a.name == name) return &a.value;
  }
  return nullptr;
}

bool is_group(std::string_view element) { return element == "game" || element == "machine"; }

// An element still open, and for a <game> or <machine> what its entries
// need: its name, and the names of its entries so far.
struct OpenElement {
  std::string_view name;
  std::string group_name;  // empty where it has none
  // Names go in with their backslashes already turned to slashes, so "a\b" and "a/b" in one group
  // count as the same name.
  std::unordered_set<std::string> entry_names;
};

// The reader: one pass over the document, which fails at the first fault
// with its line, reading the entries as their elements start.
class DatReader {
 public:
  // The reader keeps its own normalised copy of the text, and every element and attribute name is
  // a view into that copy. The quoted name is only viewed, so the caller's text must outlive the
  // reader.
  DatReader(std::string_view text, std::string_view quoted_name)
      : doc_(with_lf_line_ends(text)), quoted_name_(quoted_name) {}

  std::variant<std::vector<ListedFile>, SourceError> read() {
    // The character check has to come first: later steps decode characters without checking for
    // bad UTF-8. Both results are moved out, so read() is good for one call.
    if (!valid_characters() || !document()) return SourceError{std::move(error_)};
    return std::move(entries_);
  }

 private:
  // Faults, each with the line of `at`; the first one is kept.
  bool fail_at(size_t at, std::string_view kind, std::string_view what) {
    if (error_.empty()) {
      // Lines count from 1, by the LFs before the fault. As a CRLF has become one LF, the numbers
      // match those of the file on disk.
      const size_t line =
          1 + static_cast<size_t>(std::count(
                  doc_.begin(),
                  doc_.begin() + static_cast<std::ptrdiff_t>(std::min(at, doc_.size())), '\n'));
      error_ = line_message(quoted_name_, line, joined({kind, what}));
    }
    // The constant false lets a caller record the fault and leave in one return statement.
    return false;
  }
  // The line reported is that of the current position, so a method that wants another line must
  // move there before it calls this.
  bool malformed(std::string_view what) { return fail_at(at_, "not well-formed: ", what); }
  bool unsupported(std::string_view what) { return fail_at(at_, "not supported: ", what); }
  // Entries are judged after their whole tag has been read, so the tag's start is passed in; a tag
  // may run over several lines.
  bool bad_entry(size_t at, std::string_view what) { return fail_at(at, "", what); }

  bool at_end() const { return at_ >= doc_.size(); }
  // Looking past the end gives '\0' and no fault, so callers can compare characters without
  // testing for the end first.
  char peek(size_t ahead = 0) const { return at_ + ahead < doc_.size() ? doc_[at_ + ahead] : '\0'; }
  bool looking_at(std::string_view s) const {
    return std::string_view(doc_).substr(at_).starts_with(s);
  }
  bool skip(std::string_view s) {
    if (!looking_at(s)) return false;
    at_ += s.size();
    return true;
  }
  bool skip_spaces() {
    const size_t from = at_;
    while (!at_end() && is_space(doc_[at_])) ++at_;
    // Whether there was any white space matters to callers where XML demands some, as between two
    // attributes.
    return at_ > from;
  }

  // Every byte UTF-8, every character one XML allows.
  bool valid_characters() {
    std::string_view rest(doc_);
    while (!rest.empty()) {
      uint32_t cp = 0;
      const size_t n = utf8_sequence(rest, cp);
      // The position follows the scan only so that a fault is reported on its own line.
      at_ = doc_.size() - rest.size();
      if (n == 0) return malformed("a byte that is no UTF-8 (only UTF-8 is read)");
      if (!is_xml_char(cp)) {
        std::string what = "a character that XML does not allow (";
        append_shown(what, cp);
        return malformed(joined({what, ")"}));
      }
      rest.remove_prefix(n);
    }
    // Parsing starts again from the top, so the position that the check moved must go back.
    at_ = 0;
    return true;
  }

  // A name: ASCII, or refused as beyond what DATs use where it goes on
  // with a character XML allows in names.
  bool name(std::string_view& out, std::string_view what) {
    const size_t from = at_;
    while (!at_end() &&
           (at_ == from ? is_ascii_name_start(doc_[at_]) : is_ascii_name_char(doc_[at_])))
      ++at_;
    if (!at_end() && static_cast<uint8_t>(doc_[at_]) >= 0x80) {
      uint32_t cp = 0;
      // The returned length can be ignored, since valid_characters() has already found every
      // sequence sound.
      utf8_sequence(std::string_view(doc_).substr(at_), cp);
      if (is_wider_name_char(cp)) {
        return unsupported(joined({"names beyond ASCII (here in ", what, ")"}));
      }
    }
    // This comes after the test for wider characters, so a name that starts with an accented
    // letter is reported as unsupported and not as missing.
    if (at_ == from) return malformed(joined({"expected ", what}));
    out = std::string_view(doc_).substr(from, at_ - from);
    return true;
  }

  bool equals_sign() {
    skip_spaces();
    if (!skip("=")) return malformed("expected '='");
    skip_spaces();
    return true;
  }

  // A quoted literal of the XML declaration or the DOCTYPE, as it stands.
  bool literal(std::string_view& out, std::string_view what) {
    // At the document's end peek() gives '\0', which is no quote, so that case is refused here
    // too.
    const char quote = peek();
    if (quote != '"' && quote != '\'') return malformed(joined({"expected ", what, " in quotes"}));
    const size_t end = doc_.find(quote, at_ + 1);
    if (end == std::string::npos) return malformed(joined({what, " has no closing quote"}));
    out = std::string_view(doc_).substr(at_ + 1, end - at_ - 1);
    at_ = end + 1;
    return true;
  }

  bool xml_declaration() {
    at_ += 5;  // "<?xml"
    std::string_view value;
    if (!skip_spaces() || !skip("version")) return malformed("the XML declaration has no version");
    if (!equals_sign() || !literal(value, "the version")) return false;
    // The size test is needed because all_of holds for an empty range: "1." would pass without it,
    // while "1.0" and "1.1" are meant to.
    const bool version_1 =
        value.size() > 2 && value.starts_with("1.") &&
        std::all_of(value.begin() + 2, value.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!version_1)
      return unsupported(joined({"XML version ", quoted_text(value), " (only 1.x is read)"}));
    // Each further part needs white space before it, and the parts are tried in XML's fixed order.
    // An encoding after standalone, or one not set off by a space, is left standing and fails at
    // the test for "?>".
    bool spaced = skip_spaces();
    if (spaced && skip("encoding")) {
      if (!equals_sign() || !literal(value, "the encoding")) return false;
      // The name's form is checked first, to tell a value that can be no encoding name (malformed)
      // from a proper name of another encoding (unsupported).
      const bool enc_name =
          !value.empty() &&
          ((value[0] >= 'A' && value[0] <= 'Z') || (value[0] >= 'a' && value[0] <= 'z')) &&
          std::all_of(value.begin(), value.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '_' || c == '-';
          });
      if (!enc_name)
        return malformed(joined({"the encoding ", quoted_text(value), " is no encoding name"}));
      if (!equal_ignoring_ascii_case(value, "UTF-8")) {
        return unsupported(joined({"the encoding ", quoted_text(value), " (only UTF-8 is read)"}));
      }
      spaced = skip_spaces();
    }
    if (spaced && skip("standalone")) {
      if (!equals_sign() || !literal(value, "standalone")) return false;
      if (value != "yes" && value != "no") return malformed("standalone is neither 'yes' nor 'no'");
      standalone_ = value == "yes";
      skip_spaces();
    }
    if (!skip("?>")) return malformed("the XML declaration does not end with '?>'");
    return true;
  }

  // <?target data?>, anywhere but at the document's start, where
  // "<?xml " is the declaration.
  bool processing_instruction() {
    at_ += 2;
    std::string_view target;
    if (!name(target, "a processing instruction's target")) return false;
    // XML reserves this target in any mix of case, so <?XML ...?> is refused as well.
    if (equal_ignoring_ascii_case(target, "xml")) {
      return malformed(
          "an XML declaration (or a processing instruction named xml) past the document's start");
    }
    if (skip("?>")) return true;
    if (!skip_spaces()) return malformed("expected white space or '?>' after the target");
    const size_t end = doc_.find("?>", at_);
    if (end == std::string::npos) return malformed("a processing instruction without its '?>'");
    at_ = end + 2;
    return true;
  }

  bool comment() {
    at_ += 4;  // "<!--"
    // The first "--" must be the one that closes the comment. In "<!-- a --->" it is followed by
    // '-' and not '>', so the comment is malformed.
    const size_t dashes = doc_.find("--", at_);
    if (dashes == std::string::npos) return malformed("a comment without its '-->'");
    at_ = dashes;
    if (peek(2) != '>') return malformed("'--' within a comment");
    at_ += 3;
    return true;
  }

  bool cdata_section() {
    at_ += 9;  // "<![CDATA["
    const size_t end = doc_.find("]]>", at_);
    if (end == std::string::npos) return malformed("a CDATA section without its ']]>'");
    // The content is passed over and not kept, as entries take their data from attributes alone.
    // Markup inside the section is never parsed.
    at_ = end + 3;
    return true;
  }

  // <!DOCTYPE name>, with a SYSTEM or PUBLIC identifier or without: the
  // DTD is never fetched, and an internal subset is refused unread.
  bool doctype() {
    at_ += 9;  // "<!DOCTYPE"
    std::string_view root;
    std::string_view literal_text;
    if (!skip_spaces()) return malformed("expected white space after <!DOCTYPE");
    if (!name(root, "the DOCTYPE's name")) return false;
    const bool spaced = skip_spaces();
    const bool system = spaced && skip("SYSTEM");
    // Without white space after the name neither keyword is looked for, and the test for '>' then
    // refuses what follows.
    const bool public_id = !system && spaced && skip("PUBLIC");
    if (public_id) {
      if (!skip_spaces()) return malformed("expected white space after PUBLIC");
      if (!literal(literal_text, "the public identifier")) return false;
      if (!std::all_of(literal_text.begin(), literal_text.end(), is_pubid_char)) {
        return malformed("a character that no public identifier holds");
      }
    }
    // Both forms end in a system identifier, so a PUBLIC one has two literals with white space
    // between them.
    if (system || public_id) {
      if (!skip_spaces()) return malformed("expected white space before the system identifier");
      if (!literal(literal_text, "the system identifier")) return false;
      // Remembered for reference(), where an unknown entity is then reported as unsupported and
      // not as malformed.
      external_dtd_ = true;
      skip_spaces();
    }
    if (peek() == '[') return unsupported("a DOCTYPE with an internal subset");
    if (!skip(">")) return malformed("expected '>' to end the DOCTYPE");
    return true;
  }

  // &name; or &#N; or &#xH;, its text appended to `out`.
  bool reference(std::string& out) {
    ++at_;  // '&'
    if (skip("#")) {
      // Only a small x marks hexadecimal; "&#X41;" finds no digits and is refused.
      const bool hex = skip("x");
      const size_t from = at_;
      uint32_t value = 0;
      bool too_large = false;
      while (!at_end() && (hex ? hex_digit_value(peek()) >= 0 : (peek() >= '0' && peek() <= '9'))) {
        value = value * (hex ? 16 : 10) + static_cast<uint32_t>(hex_digit_value(peek()));
        // Capping the value just past the last character keeps the next multiplication within 32
        // bits. Without it "&#x100000041;" would wrap round to 0x41 and be read as 'A'. The loop
        // still goes through the remaining digits.
        if (value > 0x10FFFF) {
          too_large = true;
          value = 0x110000;
        }
        ++at_;
      }
      if (at_ == from || !skip(";"))
        return malformed("a character reference that is not &#N; or &#xH;");
      // The rule for raw characters holds for references too, so "&#0;" is an error.
      if (too_large || !is_xml_char(value))
        return malformed("a reference to a character that XML does not allow");
      append_utf8(out, value);
      return true;
    }
    std::string_view entity;
    if (!name(entity, "an entity's name after '&'")) return false;
    if (!skip(";")) return malformed("an entity reference without its ';'");
    static constexpr std::pair<std::string_view, char> PREDEFINED[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
    for (const auto& [known, c] : PREDEFINED) {
      if (entity == known) {
        out += c;
        return true;
      }
    }
    const std::string what = joined({"the entity &", entity, "; is none of XML's five"});
    // An external DTD may define it, and would be read to know; this
    // reader reads none.
    if (external_dtd_ && !standalone_) return unsupported(joined({what, " (no DTD is read)"}));
    return malformed(what);
  }

  // Reads a quoted value up to the same quote that opened it; the other kind of quote may stand
  // inside.
  bool attribute_value(std::string& out) {
    const char quote = peek();
    if (quote != '"' && quote != '\'') return malformed("an attribute's value not in quotes");
    ++at_;
    while (true) {
      if (at_end()) return malformed("an attribute's value without its closing quote");
      const char c = peek();
      if (c == quote) break;
      if (c == '<') return malformed("'<' in an attribute's value");
      if (c == '&') {
        // The referenced text goes straight to the output and is not looked at again, so &quot;
        // does not end the value, &lt; is allowed, and &#10; stays a line feed where a raw one
        // becomes a space.
        if (!reference(out)) return false;
        continue;
      }
      out += is_space(c) ? ' ' : c;
      ++at_;
    }
    ++at_;
    return true;
  }

  // <name attr="value"...> or <name .../>, the entry read where it is one.
  bool start_tag() {
    // Kept because faults found once the tag is read, a repeated attribute or a bad entry, are
    // reported on the line where the tag starts.
    const size_t tag_at = at_;
    ++at_;  // '<'
    std::string_view element;
    if (!name(element, "an element's name")) return false;
    std::vector<Attribute> attributes;
    bool empty = false;
    while (true) {
      const bool spaced = skip_spaces();
      if (skip("/>")) {
        empty = true;
        break;
      }
      if (skip(">")) break;
      // White space is optional before the tag's end but required before an attribute, so
      // a="1"b="2" is refused.
      if (!spaced) return malformed("expected white space, '>' or '/>' in a tag");
      Attribute a;
      if (!name(a.name, "an attribute's name") || !equals_sign() || !attribute_value(a.value))
        return false;
      attributes.push_back(std::move(a));
    }
    if (attributes.size() > 1) {
      std::vector<std::string_view> names;
      names.reserve(attributes.size());
      for (const Attribute& a : attributes) names.push_back(a.name);
      // Sorting brings equal names together, so a tag with very many attributes does not cost a
      // comparison of every pair. Once this has passed, attribute() has at most one match to find.
      std::sort(names.begin(), names.end());
      const auto twice = std::adjacent_find(names.begin(), names.end());
      if (twice != names.end()) {
        at_ = tag_at;
        return malformed(joined({"the attribute ", *twice, " twice in one tag"}));
      }
    }
    if (!started(element, attributes, tag_at)) return false;
    if (empty) {
      // An empty element is opened and closed at once, so <rom/> and <rom></rom> take the same
      // path through started().
      open_.pop_back();
    }
    return true;
  }

  // An element begun: a rom or disk of a game or machine is an entry.
  bool started(std::string_view element, const std::vector<Attribute>& attributes, size_t tag_at) {
    // The pointer is into the stack's own storage, which push_back may move, so the parent is used
    // only before the new element is pushed.
    OpenElement* parent = open_.empty() ? nullptr : &open_.back();
    // Only the direct parent counts: a rom inside some other element within a game is read as XML
    // but gives no entry.
    if (parent && is_group(parent->name) && (element == "rom" || element == "disk")) {
      if (!entry(*parent, element, attributes, tag_at)) return false;
    }
    OpenElement opened;
    opened.name = element;
    if (is_group(element)) {
      // A missing name is no fault yet; entry() refuses it only when the group turns out to hold a
      // rom or disk.
      if (const std::string* group = attribute(attributes, "name")) opened.group_name = *group;
    }
    open_.push_back(std::move(opened));
    return true;
  }

  // Checks one rom or disk and adds it to the results. The first bad field ends the reading of the
  // whole document, so a list with some entries missing is never returned.
  bool entry(OpenElement& group, std::string_view element, const std::vector<Attribute>& attributes,
             size_t tag_at) {
    const std::string tag = joined({"<", element, ">"});
    const std::string group_tag = joined({"<", group.name, ">"});
    if (group.group_name.empty())
      return bad_entry(tag_at, joined({"a ", tag, " in a ", group_tag, " without a name"}));
    const std::string* name_value = attribute(attributes, "name");
    if (!name_value || name_value->empty()) {
      return bad_entry(tag_at, joined({"a ", tag, " without a name in ", group_tag, " ",
                                       quoted_text(group.group_name)}));
    }
    ListedFile file;
    // MAME and Redump write folders within a game with Windows's separator.
    file.name = with_slashes(*name_value);
    file.group = group.group_name;
    const std::string shown = joined({tag, " ", quoted_text(file.name)});

    const bool rom = element == "rom";
    // For a disk, size and crc are ignored even if present, so a malformed one there is no error.
    if (const std::string* size = rom ? attribute(attributes, "size") : nullptr) {
      uint64_t value = 0;
      bool ok = !size->empty();
      for (const char c : *size) {
        if (c < '0' || c > '9' ||
            value > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(c - '0')) / 10) {
          ok = false;
          break;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
      }
      if (!ok)
        return bad_entry(tag_at, joined({"the size ", quoted_text(*size), " of ", shown,
                                         " is no number of bytes"}));
      file.size = value;
    }
    // Logiqx DATs write 8 digits; a CRC-32 written as a number without its
    // leading zeros, as some converters print it, names the same CRC-32.
    if (const std::string* crc = rom ? attribute(attributes, "crc") : nullptr) {
      file.crc = parse_hex_crc(*crc, 8);
      if (!file.crc) {
        return bad_entry(tag_at, joined({"the crc ", quoted_text(*crc), " of ", shown,
                                         " is not 1 to 8 hexadecimal digits"}));
      }
    }
    // Reads one digest attribute, if there is one, into its field; an absent one leaves the field
    // empty. The field's type sets the length that is parsed, and `digits` serves only the
    // message, so it must stay twice the digest's bytes: 32 for MD5's 16.
    const auto digest = [&](std::string_view key, auto& field, size_t digits) {
      const std::string* text = attribute(attributes, key);
      if (!text) return true;
      using Digest = typename std::remove_reference_t<decltype(field)>::value_type;
      field = parse_hex_digest<std::tuple_size_v<Digest>>(*text);
      if (field) return true;
      return bad_entry(tag_at, joined({"the ", key, " ", quoted_text(*text), " of ", shown,
                                       " is not ", std::to_string(digits), " hexadecimal digits"}));
    };
    if (!digest("md5", file.md5, 32) || !digest("sha1", file.sha1, 40) ||
        !digest("sha256", file.sha256, 64)) {
      return false;
    }
    // The set belongs to this one open element, so the same file name in another game is no
    // duplicate. The insertion must come before the entry is moved away below.
    if (!group.entry_names.insert(file.name).second) {
      return bad_entry(tag_at, joined({group_tag, " ", quoted_text(group.group_name), " lists ",
                                       quoted_text(file.name), " twice"}));
    }
    entries_.push_back(std::move(file));
    return true;
  }

  // Called only while an element is open, so there is a top of the stack to compare with.
  bool end_tag() {
    at_ += 2;  // "</"
    std::string_view element;
    if (!name(element, "an element's name after '</'")) return false;
    skip_spaces();
    if (!skip(">")) return malformed(joined({"expected '>' to end </", element}));
    if (element != open_.back().name) {
      return malformed(joined({"</", element, "> closes <", open_.back().name, ">"}));
    }
    // Popping a group also drops its set of names, so memory is held only for the groups still
    // open.
    open_.pop_back();
    return true;
  }

  // The root element and all within it, without recursion, so that no
  // depth of nesting runs the stack out.
  bool root_element() {
    // If the root is an empty element the stack is already empty again, and the loop below does
    // not run.
    if (!start_tag()) return false;
    std::string text;  // references in text are read, and their text dropped
    while (!open_.empty()) {
      const size_t markup = doc_.find_first_of("<&", at_);
      const size_t end = markup == std::string::npos ? doc_.size() : markup;
      // Only the text before the next '<' or '&' is searched, so the "]]>" that ends a CDATA
      // section is not caught here.
      if (std::string_view(doc_).substr(at_, end - at_).find("]]>") != std::string_view::npos) {
        // Searches again from the same place only to put the position, and so the reported line,
        // on the fault.
        at_ = doc_.find("]]>", at_);
        return malformed("']]>' in text");
      }
      at_ = end;
      if (at_end()) return malformed(joined({"<", open_.back().name, "> is not closed"}));
      if (peek() == '&') {
        text.clear();
        if (!reference(text)) return false;
      } else if (looking_at("</")) {
        if (!end_tag()) return false;
      } else if (looking_at("<!--")) {
        if (!comment()) return false;
      } else if (looking_at("<![CDATA[")) {
        if (!cdata_section()) return false;
      } else if (looking_at("<?")) {
        if (!processing_instruction()) return false;
      } else if (looking_at("<!")) {
        return malformed("markup other than a comment or CDATA after '<!' in an element");
      } else if (!start_tag()) {
        return false;
      }
    }
    return true;
  }

  // Comments, processing instructions and white space: all there may be
  // around the root element but the DOCTYPE.
  bool misc() {
    skip_spaces();
    if (looking_at("<!--")) return comment();
    if (looking_at("<?")) return processing_instruction();
    // False means either that nothing of the kind stands here or that it was faulty; the callers
    // tell the two apart by whether an error is recorded.
    return false;
  }

  bool document() {
    // The character after "<?xml" is checked so that <?xml-stylesheet ...?> is read as a
    // processing instruction. With white space before it, a declaration is not recognised here and
    // is refused later as one past the start.
    if (looking_at("<?xml") && (is_space(peek(5)) || peek(5) == '?')) {
      if (!xml_declaration()) return false;
    }
    bool doctype_seen = false;
    while (true) {
      if (misc()) continue;
      if (!error_.empty()) return false;
      if (at_end()) return malformed("no root element");
      if (looking_at("<!DOCTYPE")) {
        if (doctype_seen) return malformed("a second DOCTYPE");
        if (!doctype()) return false;
        doctype_seen = true;
        continue;
      }
      // The '<' is left unread, as start_tag() expects to stand on it.
      if (peek() == '<' && !looking_at("<!")) break;
      return malformed(peek() == '<'
                           ? "markup other than a comment or DOCTYPE before the root element"
                           : "text before the root element");
    }
    if (!root_element()) return false;
    while (true) {
      if (misc()) continue;
      if (!error_.empty()) return false;
      if (at_end()) return true;
      return malformed(
          "more than white space, comments and processing instructions after the root element");
    }
  }

  // Must not change once parsing has begun: the names in open_ and in the attributes are views
  // into it.
  std::string doc_;
  std::string_view quoted_name_;
  // Never past the document's size, which looking_at() relies on, since substr throws beyond that.
  size_t at_ = 0;
  bool external_dtd_ = false;
  bool standalone_ = false;
  // The root comes first and the innermost element last; an empty stack after the root's start tag
  // means that the root is closed.
  std::vector<OpenElement> open_;
  std::vector<ListedFile> entries_;
  // Empty as long as nothing has failed, which fail_at(), misc() and document() use as the test.
  std::string error_;
};

}  // namespace

std::variant<std::vector<ListedFile>, SourceError> read_dat(std::span<const uint8_t> text,
                                                            std::string_view quoted_name) {
  // The byte order mark is taken off first, because the XML declaration is recognised only at the
  // very first character.
  return DatReader(without_byte_order_mark(text), quoted_name).read();
}

bool looks_like_xml(std::span<const uint8_t> text) {
  std::string_view rest = without_byte_order_mark(text);
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  // A cheap guess from one character, not a check: "<" alone passes here and is then refused by
  // read_dat.
  return rest.starts_with('<');
}

}  // namespace pairmend
