/*
 * Parks the calling thread at a chosen point until a marker file is gone. The first hold_at call
 * parses the environment into a static list; afterwards only each entry's atomic flag changes, so
 * threads can share the list without a lock. A call that matches several entries waits on them one
 * after another.
 */
#include "platform/test_hold.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

namespace pairmend {

namespace {

struct Hold {
  HoldPoint point;
  uint64_t count;
  std::string marker;
  std::atomic<bool> taken{false};
};

// By HoldPoint, in its order.
constexpr std::array<std::string_view, 5> POINT_NAMES = {"read", "sweep", "save", "copy", "check"};
static_assert(POINT_NAMES.size() == static_cast<size_t>(HoldPoint::check) + 1);

// The holds the environment asks for, read once; an entry that does not
// parse holds nothing.
std::deque<Hold>& holds() {
  static std::deque<Hold> list = [] {
    // The atomic makes Hold immovable; a deque can still grow, as it never relocates its elements.
    std::deque<Hold> parsed;
    const char* text = std::getenv("PAIRMEND_TEST_HOLD");
    std::string_view rest = text ? text : "";
    while (!rest.empty()) {
      const size_t end = rest.find(';');
      std::string_view entry = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      const size_t space = entry.find(' ');
      // For "sweep 4096 a b", the spaces at 5 and 10 delimit the count, and the marker is "a b",
      // later spaces included.
      const size_t second = space == std::string_view::npos ? space : entry.find(' ', space + 1);
      if (second == std::string_view::npos) continue;
      const std::string_view name = entry.substr(0, space);
      const std::string count(entry.substr(space + 1, second - space - 1));
      for (size_t p = 0; p < POINT_NAMES.size(); ++p) {
        if (name != POINT_NAMES[p]) continue;
        parsed.emplace_back();
        parsed.back().point = static_cast<HoldPoint>(p);
        parsed.back().count = std::strtoull(count.c_str(), nullptr, 10);
        parsed.back().marker = std::string(entry.substr(second + 1));
      }
    }
    return parsed;
  }();
  return list;
}

}  // namespace

void hold_at(HoldPoint point, uint64_t count) {
  for (Hold& hold : holds()) {
    // The exchange comes last, so that only a call that qualifies uses up the hold, and one thread
    // alone wins it.
    if (hold.point != point || count < hold.count || hold.taken.exchange(true)) continue;
    if (std::FILE* marker = std::fopen(hold.marker.c_str(), "wb")) std::fclose(marker);
    std::error_code error;
    // An error makes exists return false, which ends the wait.
    while (std::filesystem::exists(hold.marker, error)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

}  // namespace pairmend
