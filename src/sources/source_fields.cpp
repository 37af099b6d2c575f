/*
 * Text helpers that keep no state: bad digits come back as -1 or an empty optional, and the caller
 * words the message, which line_message puts into shape.
 */
#include "sources/source_fields.h"

namespace pairmend {

std::string_view without_byte_order_mark(std::span<const uint8_t> bytes) {
  constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Takes off one mark at most; the view still points into `bytes`, so it is valid only as long as
  // they are.
  if (text.starts_with(BYTE_ORDER_MARK)) text.remove_prefix(BYTE_ORDER_MARK.size());
  return text;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<uint32_t> parse_hex_crc(std::string_view hex, size_t max_digits) {
  // The fixed limit of 8 holds even for a larger max_digits: a ninth digit would shift the first
  // one out of the 32 bits.
  if (hex.empty() || hex.size() > max_digits || hex.size() > 8) return std::nullopt;
  uint32_t value = 0;
  for (const char c : hex) {
    const int digit = hex_digit_value(c);
    if (digit < 0) return std::nullopt;
    // "1F4" goes 0x1, 0x1F, 0x1F4.
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  return value;
}

std::string with_slashes(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::string joined(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (const std::string_view piece : pieces) out += piece;
  return out;
}

std::string line_message(std::string_view quoted_name, size_t line, std::string_view what) {
  return joined({quoted_name, ", line ", std::to_string(line), ": ", what});
}

}  // namespace pairmend
