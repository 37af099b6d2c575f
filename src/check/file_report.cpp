/*
 * Turns finished FileReports into text and decides nothing about the files themselves. report_line
 * lets the status choose which fields it reads, while json_document mostly goes by which fields
 * are filled. Both draw on the same helper for the slices left, so people and scripts read the
 * same reasons. A field that a status needs must therefore be set before either is called.
 */
#include "check/file_report.h"

#include <cstdio>

#include "engine/output.h"
#include "engine/quote.h"
#include "platform/utf8.h"

namespace pairmend {

namespace {

// The longest text is "0x" with 16 digits and the ending null, 19 of the 24 bytes.
std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string corrections_text(const FileReport& report) {
  std::string text;
  for (const Match& m : report.corrections) {
    if (!text.empty()) text += "; ";
    // pairmend's line, without its newline: the file's line holds them all.
    std::string line = match_line(report.length, m);
    // Checked first, since back() on an empty string is undefined.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    text += line;
  }
  return text;
}

std::string plural(uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// "slice 0x40000-0x5ffff: damage wider than ...; ...".
std::string slices_left_text(const FileReport& report) {
  std::string text;
  for (const SliceLeft& left : report.slices_left) {
    if (!text.empty()) text += "; ";
    // `end` is past the last byte and the text names the last one: 0x40000 and 0x60000 give
    // 0x40000-0x5ffff. An `end` of 0 would wrap round to the largest number.
    text += "slice " + hex(left.begin) + "-" + hex(left.end - 1) + ": " + left.reason;
  }
  return text;
}

// Brings its own leading "; " and is empty when no blocks are needed, so callers append it without
// a test.
std::string blocks_text(const FileReport& report) {
  if (report.blocks_needed == 0) return {};
  return "; " + plural(report.blocks_needed, "recovery block", "recovery blocks") +
         " still needed: " + report.par2_command;
}

// A JSON string of UTF-8 text; a byte that is no UTF-8 (a name from a
// list made on another system) becomes U+FFFD, as JSON has no bytes.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    const char c = text[0];
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", u);
      out += escape;
    } else if (u >= 0x80) {
      uint32_t cp = 0;
      const size_t n = utf8_sequence(text, cp);
      // Only one byte is dropped before reading resumes, so a valid character right after a bad
      // byte is kept, and two stray bytes give two U+FFFD.
      if (n == 0) {
        out += "\\ufffd";
        text.remove_prefix(1);
      } else {
        out += text.substr(0, n);
        text.remove_prefix(n);
      }
      // Both branches above have already removed what they read; the remove_prefix at the loop's
      // end would drop one byte more.
      continue;
    } else {
      out += c;
    }
    text.remove_prefix(1);
  }
  out += '"';
}

// The JSON's words, hyphenated where the line for people has a space: "partly-mended". With no
// default case, a compiler can warn when a new status has no word here.
std::string_view status_word(FileStatus status) {
  switch (status) {
    case FileStatus::intact: return "intact";
    case FileStatus::repaired: return "repaired";
    case FileStatus::partly_mended: return "partly-mended";
    case FileStatus::beyond_reach: return "beyond-reach";
    case FileStatus::missing: return "missing";
    case FileStatus::damaged: return "damaged";
    case FileStatus::not_written: return "not-written";
  }
  return "";
}

// Two digits a byte with nothing between them: 0x20 0x37 becomes "2037". The width comes from the
// match's kind of error, and the size test keeps the loop inside the array.
std::string bytes_hex(const Match& m, bool corrected) {
  const auto& bytes = corrected ? m.corrected : m.found;
  const unsigned width = match_width(error_of(m));
  std::string text;
  for (unsigned i = 0; i < width && i < bytes.size(); ++i) {
    char two[4];
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    text += two;
  }
  return text;
}

}  // namespace

std::string quoted_name(std::string_view name) {
  // Appended piece by piece: GCC 12 warns of an overlap in "'" + s + "'".
  std::string text(1, '\'');
  text += shown_text(name);
  text += '\'';
  return text;
}

std::string report_line(const FileReport& report) {
  std::string line = quoted_name(report.name) + ": ";
  switch (report.status) {
    case FileStatus::intact:
      line += "intact";
      break;
    case FileStatus::repaired:
      line += "repaired (" + corrections_text(report) + "), wrote " + report.copy;
      break;
    case FileStatus::partly_mended:
      line += "partly mended (" + plural(report.corrections.size(), "repair", "repairs") + " in " +
              std::to_string(report.damaged_slices - report.slices_left.size()) + " of " +
              plural(report.damaged_slices, "damaged slice", "damaged slices") + ": " +
              corrections_text(report) + "), wrote " + report.copy + "; " + slices_left_text(report) +
              blocks_text(report);
      break;
    case FileStatus::beyond_reach:
      // Reasons given slice by slice take the place of the one for the whole file.
      line += "damaged beyond reach: " +
              (report.slices_left.empty() ? report.reason : slices_left_text(report)) +
              blocks_text(report);
      break;
    case FileStatus::missing:
      line += report.reason.empty() ? std::string("missing") : "missing: " + report.reason;
      line += blocks_text(report);
      break;
    case FileStatus::damaged:
      // Both additions are optional: a count of zero leaves out the slices, and an empty estimate
      // leaves out the colon, down to a bare "damaged".
      line += "damaged" +
              (report.damaged_slices > 0
                   ? " in " + plural(report.damaged_slices, "slice", "slices")
                   : std::string()) +
              (report.estimate.empty() ? std::string() : ": " + report.estimate);
      break;
    case FileStatus::not_written:
      // The corrections are still told, as they were found even though no copy holds them;
      // `reason` here is why there is no copy.
      line += "repairable (" + corrections_text(report) + "), but no copy: " + report.reason;
      break;
  }
  return line + "\n";
}

std::string json_document(std::string_view source, std::span<const FileReport> reports) {
  std::string out = "{\"source\": ";
  append_json_string(out, source);
  out += ", \"files\": [";
  for (size_t i = 0; i < reports.size(); ++i) {
    const FileReport& r = reports[i];
    // The comma goes before each file but the first, so none trails the last, which JSON forbids.
    out += i == 0 ? "\n  {" : ",\n  {";
    out += "\"name\": ";
    append_json_string(out, r.name);
    out += ", \"status\": ";
    append_json_string(out, status_word(r.status));
    out += ", \"size\": " + (r.size ? std::to_string(*r.size) : std::string("null"));
    out += ", \"corrections\": [";
    for (size_t j = 0; j < r.corrections.size(); ++j) {
      const Match& m = r.corrections[j];
      out += j == 0 ? "" : ", ";
      // The offset is a decimal number, 210 for 0xd2, while the bytes are strings of hex digits.
      out += "{\"offset\": " + std::to_string(m.offset) + ", \"found\": \"" + bytes_hex(m, false) +
             "\", \"corrected\": \"" + bytes_hex(m, true) + "\"}";
    }
    out += "], \"copy\": ";
    // "copy" is present in every entry, null where there is none. It takes copy_utf8, since `copy`
    // is already quoted for the line. The reason, blocks, command and estimate below are left out
    // when empty, so a reader must allow for missing keys.
    if (r.copy_utf8.empty()) {
      out += "null";
    } else {
      append_json_string(out, r.copy_utf8);
    }
    if (!r.reason.empty() || !r.slices_left.empty()) {
      out += ", \"reason\": ";
      append_json_string(out, r.slices_left.empty() ? r.reason : slices_left_text(r));
    }
    if (r.blocks_needed > 0) {
      out += ", \"recovery_blocks_needed\": " + std::to_string(r.blocks_needed);
      out += ", \"par2_command\": ";
      append_json_string(out, r.par2_command);
    }
    if (!r.estimate.empty()) {
      out += ", \"estimate\": ";
      append_json_string(out, r.estimate);
    }
    char seconds[32];
    // A number, not a string, to the millisecond: 1.5 is written 1.500.
    std::snprintf(seconds, sizeof seconds, "%.3f", r.seconds);
    out += ", \"seconds\": ";
    out += seconds;
    out += "}";
  }
  // With no reports the array closes on the same line, as "files": [].
  out += reports.empty() ? "]}\n" : "\n]}\n";
  return out;
}

}  // namespace pairmend
