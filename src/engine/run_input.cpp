#include "engine/run_input.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/operands.h"
#include "engine/quote.h"
#include "engine/stop_hints.h"
#include "engine/texts.h"
#include "platform/fatal.h"
#include "platform/texts.h"

namespace pairmend {

std::variant<RunInput, OperandStop> test_operands(std::span<const OsString> operands,
                                                  std::variant<Infile, OsError>&& read,
                                                  FileLengths lengths) {
  // Each stop carries a hint chosen from what it saw, which a terminal
  // shows after the diagnostic.
  const auto stop = [](std::string_view message, std::string hint = {},
                       SourceLocation where = SourceLocation::current()) {
    return OperandStop{std::string(message), std::move(hint), where};
  };
  RunInput input;
  if (const auto* error = std::get_if<OsError>(&read)) {
    const std::string quoted = quote_path(operands[0]);
    return stop(cannot_read_message(quoted, describe(*error)),
                read_error_hint(error->kind, quoted));
  }
  input.infile = std::move(std::get<Infile>(read));
  const uint64_t len = input.infile.length;
  if (len == 0) return stop(EMPTY_FILE_MESSAGE, file_length_hint(len));
  if (lengths == FileLengths::even && len % 2 != 0) {
    return stop(equality_failed_message(len % 2, 0), file_length_hint(len));
  }

  const auto crc_text = to_unicode(operands[1]);
  if (!crc_text) return stop(CRC_NOT_UNICODE_MESSAGE);
  const auto crc_parsed = parse_crc32(*crc_text);
  const auto md5_text = to_unicode(operands[2]);
  const auto md5_view = md5_text ? std::optional<std::string_view>(*md5_text) : std::nullopt;
  if (const auto* error = std::get_if<Crc32ParseError>(&crc_parsed)) {
    return stop(crc_malformed_message(parse_error_name(*error)), crc32_hint(*crc_text, md5_view));
  }
  input.target_crc = std::get<uint32_t>(crc_parsed);

  const auto target_md5 = md5_view ? parse_md5(*md5_view) : std::nullopt;
  if (!target_md5) return stop(MD5_MALFORMED_MESSAGE, md5_hint(md5_view));
  input.target_md5 = *target_md5;
  return input;
}

RunInput check_operands(std::span<const OsString> operands, std::variant<Infile, OsError>&& read,
                        FileLengths lengths) {
  std::variant<RunInput, OperandStop> tested = test_operands(operands, std::move(read), lengths);
  if (const auto* stop = std::get_if<OperandStop>(&tested)) {
    fatal_stop(stop->message, stop->hint, stop->where);
  }
  return std::move(std::get<RunInput>(tested));
}

RunInput open_operands(std::span<const OsString> operands, Progress& progress,
                       FileLengths lengths) {
  return check_operands(operands, read_infile(operands, progress), lengths);
}

}  // namespace pairmend
