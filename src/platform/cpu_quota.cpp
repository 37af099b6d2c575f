// The cgroup v2 CPU quota and cpuset as numbers of processors. Plain text
// parsing, so it is built and tested on every system, though only Linux
// has them.
#include "platform/platform.h"

#include <algorithm>
#include <charconv>

namespace pairmend {

namespace {

// A decimal number at the start of text, and the text after it.
std::optional<uint64_t> take_number(std::string_view& text) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return value;
}

}  // namespace

std::optional<unsigned> cpu_max_processors(std::string_view cpu_max) {
  // "QUOTA PERIOD\n" in microseconds, QUOTA "max" where there is none.
  const auto quota = take_number(cpu_max);
  if (!quota || !cpu_max.starts_with(' ')) return std::nullopt;
  cpu_max.remove_prefix(1);
  const auto period = take_number(cpu_max);
  if (!period || *period == 0 || !(cpu_max.empty() || cpu_max == "\n")) return std::nullopt;
  // Rounded up: a quota of 1.5 processors keeps two busy part of the time,
  // and one worker too few leaves a share of the quota unused.
  const uint64_t processors = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  return static_cast<unsigned>(std::clamp<uint64_t>(processors, 1, UINT32_MAX));
}

std::optional<unsigned> cpu_list_processors(std::string_view list) {
  // Ranges and single processors, ascending, separated by commas.
  if (list.ends_with('\n')) list.remove_suffix(1);
  uint64_t processors = 0;
  while (!list.empty()) {
    const auto first = take_number(list);
    if (!first) return std::nullopt;
    uint64_t last = *first;
    if (list.starts_with('-')) {
      list.remove_prefix(1);
      const auto end = take_number(list);
      if (!end || *end < *first) return std::nullopt;
      last = *end;
    }
    processors += last - *first + 1;
    if (list.starts_with(',')) {
      list.remove_prefix(1);
      if (list.empty()) return std::nullopt;
    } else if (!list.empty()) {
      return std::nullopt;
    }
  }
  if (processors == 0) return std::nullopt;
  return static_cast<unsigned>(std::min<uint64_t>(processors, UINT32_MAX));
}

}  // namespace pairmend
