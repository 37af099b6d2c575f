// The packets of a PAR2 set's files, found by their magic, checked by their
// MD5 and gathered by set and file; the set made of them once all are in.
#include "sources/par2_set.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/utf8.h"

namespace pairmend {

namespace {

constexpr std::array<uint8_t, 8> MAGIC = {'P', 'A', 'R', '2', 0, 'P', 'K', 'T'};
constexpr uint64_t HEADER_BYTES = 64;
// A recovery slice's header and exponent: all of it that is read.
constexpr uint64_t RECOVERY_HEAD_BYTES = HEADER_BYTES + 4;

using PacketType = std::array<uint8_t, 16>;

constexpr PacketType packet_type(const char (&text)[17]) {
  PacketType type{};
  for (size_t i = 0; i < type.size(); ++i) type[i] = static_cast<uint8_t>(text[i]);
  return type;
}
constexpr PacketType MAIN = packet_type("PAR 2.0\0Main\0\0\0\0");
constexpr PacketType FILE_DESCRIPTION = packet_type("PAR 2.0\0FileDesc");
constexpr PacketType SLICE_CHECKSUMS = packet_type("PAR 2.0\0IFSC\0\0\0\0");
constexpr PacketType UNICODE_NAME = packet_type("PAR 2.0\0UniFileN");
constexpr PacketType RECOVERY_SLICE = packet_type("PAR 2.0\0RecvSlic");

// The longest packet other than a recovery slice that is read. PAR2 has at
// most 32768 input slices (the limit of its Reed-Solomon code), so the
// longest slice checksum packet any creator writes holds 32768 x 20 bytes
// (640 KiB), and a main packet of a million files 16 MB; a length past
// 256 MiB is damage, and bounding it bounds what a forged length can make
// add_file hold in memory.
constexpr uint64_t MOST_PACKET_BYTES = uint64_t{256} << 20;

// The bytes add_file asks the OS for at a time.
constexpr uint64_t PIECE_BYTES = uint64_t{1} << 20;

constexpr size_t ID_BYTES = 16;
constexpr size_t MAIN_FIXED_BYTES = 12;         // slice size, file count
constexpr size_t DESCRIPTION_FIXED_BYTES = 56;  // ID, two MD5s, length
constexpr size_t SLICE_ENTRY_BYTES = 20;        // MD5, CRC-32

uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

template <size_t N>
std::array<uint8_t, N> array_at(const uint8_t* p) {
  std::array<uint8_t, N> a{};
  std::memcpy(a.data(), p, N);
  return a;
}

// Where the next magic starts in `bytes`, or bytes.size() where none does.
size_t find_magic(std::span<const uint8_t> bytes) {
  size_t at = 0;
  while (bytes.size() - at >= MAGIC.size()) {
    const void* p = std::memchr(bytes.data() + at, MAGIC[0], bytes.size() - at - MAGIC.size() + 1);
    if (p == nullptr) break;
    at = static_cast<size_t>(static_cast<const uint8_t*>(p) - bytes.data());
    if (std::memcmp(bytes.data() + at, MAGIC.data(), MAGIC.size()) == 0) return at;
    ++at;
  }
  return bytes.size();
}

// Whether the packet's MD5, of all from its set ID on, holds.
bool packet_holds(std::span<const uint8_t> packet) {
  Md5Context sum;
  sum.consume(packet.subspan(32));
  return compute(sum) == array_at<16>(packet.data() + 16);
}

// Where the bytes after a packet leave the scan: the packets of a file
// follow each other to its end, so a length that is damage ends where no
// packet begins.
enum class Passage {
  past,          // past the packet: another, or the end, follows it
  stayed,        // still at its start: something else follows it
  read_through,  // past where its length ends, where no packet begins,
                 // in a file that cannot go back
};

// Whether the bytes after a packet begin another, or are the file's end
// (fewer than a magic's bytes, in which no packet fits).
bool ends_as_packet(std::span<const uint8_t> after) {
  return after.size() < MAGIC.size() || std::memcmp(after.data(), MAGIC.data(), MAGIC.size()) == 0;
}

// The bytes of one .par2 file held in memory.
class BytesWindow {
 public:
  explicit BytesWindow(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool ensure(uint64_t n) { return remaining() >= n; }
  std::span<const uint8_t> view() const { return bytes_.subspan(at_); }
  // The bytes from here to the end.
  uint64_t remaining() const { return bytes_.size() - at_; }
  void advance(uint64_t n) { at_ += static_cast<size_t>(n); }
  // Past the `n` bytes from here (no more than remaining()) where they end
  // as a packet does.
  Passage pass(uint64_t n) {
    if (!ends_as_packet(view().subspan(static_cast<size_t>(n)))) return Passage::stayed;
    advance(n);
    return Passage::past;
  }
  bool failed() const { return false; }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
};

// A .par2 file read in pieces: what is held is what has been read, never
// what a length field says, and a recovery slice is sought past unread.
class FileWindow {
 public:
  FileWindow(InputFile& file, const FileFacts& facts)
      : file_(file),
        size_(facts.rereadable ? facts.size : std::numeric_limits<uint64_t>::max()),
        seekable_(facts.rereadable) {}

  // At least `n` bytes held from here; false where the file ends first or
  // cannot be read.
  bool ensure(uint64_t n) {
    while (held() < n) {
      if (at_end_ || error_) return false;
      read_piece();
    }
    return true;
  }
  std::span<const uint8_t> view() const {
    return std::span<const uint8_t>(buffer_).subspan(start_);
  }
  // The bytes from here to the end as the OS reports the size; no bound
  // for a file that is not regular.
  uint64_t remaining() const { return size_ > position_ ? size_ - position_ : 0; }
  void advance(uint64_t n) {
    start_ += static_cast<size_t>(n);
    position_ += n;
  }
  // Past the `n` bytes from here (no more than remaining()) where they end
  // as a packet does. Where they are not all held, the file is sought past
  // them and only what follows is read; where it ends otherwise, the file
  // goes back to where it was, so that a length that is damage costs two
  // seeks and a read of 8 bytes, however long it says the packet is. A
  // file that cannot be sought in is read through, with no way back.
  Passage pass(uint64_t n) {
    if (n <= held() && (held() - n >= MAGIC.size() || at_end_)) {
      if (!ends_as_packet(view().subspan(static_cast<size_t>(n)))) return Passage::stayed;
      advance(n);
      return Passage::past;
    }
    if (seekable_) {
      const uint64_t read_to = position_ + held();
      std::array<uint8_t, MAGIC.size()> next{};
      size_t got = 0;
      if ((error_ = seek_input_file(file_, position_ + n))) return Passage::stayed;
      while (got < next.size()) {
        const auto r = read_some(file_, next.data() + got, next.size() - got);
        if (const OsError* e = std::get_if<OsError>(&r)) {
          error_ = *e;
          return Passage::stayed;
        }
        if (std::get<uint64_t>(r) == 0) break;
        got += static_cast<size_t>(std::get<uint64_t>(r));
      }
      if (!ends_as_packet(std::span<const uint8_t>(next.data(), got))) {
        error_ = seek_input_file(file_, read_to);
        return Passage::stayed;
      }
      buffer_.assign(next.begin(), next.begin() + static_cast<ptrdiff_t>(got));
      start_ = 0;
      position_ += n;
      at_end_ = got < next.size();
      return Passage::past;
    }
    const uint64_t in_hand = std::min(n, held());
    n -= in_hand;
    advance(in_hand);
    while (n > 0) {
      if (at_end_ || error_) return Passage::read_through;
      read_piece();
      const uint64_t dropped = std::min<uint64_t>(n, held());
      n -= dropped;
      advance(dropped);
    }
    if (ensure(MAGIC.size()) && !ends_as_packet(view())) return Passage::read_through;
    return error_ ? Passage::read_through : Passage::past;
  }
  bool failed() const { return error_.has_value(); }
  const std::optional<OsError>& error() const { return error_; }

 private:
  uint64_t held() const { return buffer_.size() - start_; }
  // One more piece after what is held, the bytes before here let go.
  void read_piece() {
    if (start_ > 0) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(start_));
      start_ = 0;
    }
    const size_t had = buffer_.size();
    buffer_.resize(had + PIECE_BYTES);
    const auto got = read_some(file_, buffer_.data() + had, PIECE_BYTES);
    if (const OsError* e = std::get_if<OsError>(&got)) {
      error_ = *e;
      buffer_.resize(had);
      return;
    }
    const uint64_t n = std::get<uint64_t>(got);
    buffer_.resize(had + static_cast<size_t>(n));
    if (n == 0) at_end_ = true;
  }

  InputFile& file_;
  uint64_t size_;
  bool seekable_;
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;       // where in buffer_ the file's position is
  uint64_t position_ = 0;  // in the file
  bool at_end_ = false;
  std::optional<OsError> error_;
};

// Hands each packet of the window to `packet` and each recovery slice's
// head to `recovery` (with the packet's length), passing over what is no
// packet: bytes without the magic, a header whose length cannot be, a
// packet whose MD5 does not hold, a recovery slice whose length does not
// end where a packet begins or the file ends. A recovery slice's MD5 is
// not checked, so that its body is never read (a volume can hold
// gigabytes of them): counting one that is damaged only changes the
// figure of recovery blocks reported, never a checksum.
template <typename Window, typename TakePacket, typename TakeRecovery>
void scan_packets(Window& window, TakePacket&& packet, TakeRecovery&& recovery) {
  while (window.ensure(HEADER_BYTES)) {
    const std::span<const uint8_t> here = window.view();
    const size_t magic = find_magic(here);
    if (magic == here.size()) {
      // A magic may begin in the last bytes held and end in the next piece.
      window.advance(here.size() - (MAGIC.size() - 1));
      continue;
    }
    if (magic > 0) {
      window.advance(magic);
      continue;
    }
    const uint64_t length = le64(here.data() + 8);
    const bool is_recovery = array_at<16>(here.data() + 48) == RECOVERY_SLICE;
    const uint64_t least = is_recovery ? RECOVERY_HEAD_BYTES : HEADER_BYTES;
    const uint64_t most = is_recovery ? std::numeric_limits<uint64_t>::max() : MOST_PACKET_BYTES;
    if (length < least || length % 4 != 0 || length > most || length > window.remaining()) {
      window.advance(1);
      continue;
    }
    if (is_recovery) {
      if (!window.ensure(RECOVERY_HEAD_BYTES)) return;
      const auto head = array_at<RECOVERY_HEAD_BYTES>(window.view().data());
      const Passage passage = window.pass(length);
      if (window.failed()) return;
      if (passage == Passage::past) recovery(std::span<const uint8_t>(head), length);
      if (passage == Passage::stayed) window.advance(1);
      continue;
    }
    if (!window.ensure(length)) {
      if (window.failed()) return;
      window.advance(1);
      continue;
    }
    const std::span<const uint8_t> whole = window.view().first(static_cast<size_t>(length));
    if (packet_holds(whole)) {
      packet(whole);
      window.advance(length);
    } else {
      window.advance(1);
    }
  }
}

std::string bytes_of_text(std::span<const uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A name as the set writes it, up to its first zero byte (the padding),
// folders separated by '/' whichever system wrote it.
std::string name_of(std::string name) {
  name.resize(std::min(name.size(), name.find('\0')));
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

// A Unicode filename packet's UTF-16LE name in UTF-8, up to its first zero
// unit; nothing where a surrogate is unpaired or it is empty.
std::optional<std::string> utf8_of_utf16(std::span<const uint8_t> bytes) {
  std::string out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    uint32_t unit = uint32_t{bytes[i]} | uint32_t{bytes[i + 1]} << 8;
    if (unit == 0) break;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 3 >= bytes.size()) return std::nullopt;
      const uint32_t low = uint32_t{bytes[i + 2]} | uint32_t{bytes[i + 3]} << 8;
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    append_utf8(out, unit);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// "1 slice", "3 slices".
std::string counted(uint64_t n, std::string_view noun) {
  return std::to_string(n) + " " + std::string(noun) + (n == 1 ? "" : "s");
}

// A file's place in the main packet's list, as the messages name it.
std::string file_number(size_t index, size_t count) {
  return "file " + std::to_string(index + 1) + " of the " + std::to_string(count) +
         " of the recovery set";
}

SourceError error(std::string_view quoted_name, std::string_view text) {
  return {std::string(quoted_name) + ": " + std::string(text)};
}

}  // namespace

void Par2Reader::take_packet(std::span<const uint8_t> packet, std::string_view quoted_name) {
  const Par2Id set_id = array_at<16>(packet.data() + 32);
  const PacketType type = array_at<16>(packet.data() + 48);
  const std::span<const uint8_t> body = packet.subspan(HEADER_BYTES);
  Gathered& set = sets_[set_id];
  if (!set.verified) {
    set.verified = true;
    set.first_file = quoted_name;
    set.first_order = files_.size() - 1;
  }
  // A packet of a key already kept is a copy, or a conflict.
  const auto compare = [&](const Kept& kept, std::string_view kind, std::string_view of) {
    if (!std::equal(kept.body.begin(), kept.body.end(), body.begin(), body.end()) &&
        !set.conflict) {
      set.conflict = error(quoted_name, "two " + std::string(kind) + " packets of the same " +
                                            std::string(of) + " differ");
    }
  };
  const auto keep_by_file = [&](std::map<Par2Id, Kept>& slots, std::string_view kind) {
    const Par2Id file_id = array_at<16>(body.data());
    const auto found = slots.find(file_id);
    if (found == slots.end()) {
      slots.emplace(file_id, Kept{{body.begin(), body.end()}, std::string(quoted_name)});
    } else {
      compare(found->second, kind, "file");
    }
  };
  // A packet that is too short for its fields is passed over, as one whose
  // MD5 fails: a set that needed it then lacks it.
  if (type == MAIN) {
    if (body.size() < MAIN_FIXED_BYTES) return;
    if (set.main) {
      compare(*set.main, "main", "recovery set");
    } else {
      set.main = Kept{{body.begin(), body.end()}, std::string(quoted_name)};
    }
  } else if (type == FILE_DESCRIPTION) {
    if (body.size() >= DESCRIPTION_FIXED_BYTES) keep_by_file(set.descriptions, "file description");
  } else if (type == SLICE_CHECKSUMS) {
    if (body.size() >= ID_BYTES && (body.size() - ID_BYTES) % SLICE_ENTRY_BYTES == 0) {
      keep_by_file(set.slice_sums, "slice checksum");
    }
  } else if (type == UNICODE_NAME) {
    if (body.size() >= ID_BYTES) keep_by_file(set.unicode_names, "Unicode filename");
  }
}

void Par2Reader::take_recovery(std::span<const uint8_t> head, uint64_t length) {
  const Par2Id set_id = array_at<16>(head.data() + 32);
  sets_[set_id].recovery[length].insert(le32(head.data() + HEADER_BYTES));
}

template <typename Window>
void Par2Reader::scan_file(Window& window, std::string_view quoted_name) {
  files_.push_back({std::string(quoted_name), false});
  const size_t added = files_.size() - 1;
  scan_packets(
      window,
      [&](std::span<const uint8_t> packet) {
        files_[added].packets = true;
        take_packet(packet, quoted_name);
      },
      [&](std::span<const uint8_t> head, uint64_t length) {
        files_[added].packets = true;
        take_recovery(head, length);
      });
}

void Par2Reader::add_bytes(std::span<const uint8_t> bytes, std::string_view quoted_name) {
  BytesWindow window(bytes);
  scan_file(window, quoted_name);
}

std::optional<SourceError> Par2Reader::add_file(const OsString& path,
                                                std::string_view quoted_name) {
  const auto unreadable = [&](const OsError& e) {
    return error(quoted_name, "cannot be read: " + os_error_text(e));
  };
  auto opened = open_input_file(path);
  if (const OsError* e = std::get_if<OsError>(&opened)) return unreadable(*e);
  InputFile& file = std::get<InputFile>(opened);
  const auto facts = file_facts(file);
  if (const OsError* e = std::get_if<OsError>(&facts)) return unreadable(*e);

  FileWindow window(file, std::get<FileFacts>(facts));
  scan_file(window, quoted_name);
  if (window.error()) {
    // The packets read before the error are sound and stay; the file is
    // not counted as one without any.
    files_.pop_back();
    return unreadable(*window.error());
  }
  return std::nullopt;
}

std::string Par2Reader::files_named() const {
  const std::string& first = files_.front().quoted_name;
  if (files_.size() == 1) return first;
  if (files_.size() == 2) return first + " and " + files_.back().quoted_name;
  return first + " and the " + std::to_string(files_.size() - 1) + " other files";
}

std::variant<Par2Set, SourceError> Par2Reader::finish() const {
  if (files_.empty()) return SourceError{"no PAR2 file was read"};
  for (const Added& added : files_) {
    if (!added.packets) return error(added.quoted_name, "not a PAR2 file: no valid packet in it");
  }
  // Only packets whose MD5 holds tell the set: a recovery slice's set ID
  // is not checked.
  const std::pair<const Par2Id, Gathered>* chosen = nullptr;
  for (const auto& entry : sets_) {
    if (!entry.second.verified) continue;
    if (chosen == nullptr) {
      chosen = &entry;
      continue;
    }
    // Named in the order the files were added.
    const Gathered* first = &chosen->second;
    const Gathered* second = &entry.second;
    if (second->first_order < first->first_order) std::swap(first, second);
    if (first->first_file == second->first_file) {
      return error(first->first_file, "packets of two recovery sets in it");
    }
    return error(second->first_file,
                 "packets of a recovery set other than that of " + first->first_file);
  }
  const bool one_file = files_.size() == 1;
  if (chosen == nullptr || !chosen->second.main) {
    if (chosen != nullptr && chosen->second.conflict) return *chosen->second.conflict;
    return error(files_named(), one_file ? "no main packet in it" : "no main packet in them");
  }
  const Gathered& gathered = chosen->second;
  if (gathered.conflict) return *gathered.conflict;

  const Kept& main = *gathered.main;
  Par2Set set;
  set.set_id = chosen->first;
  set.slice_size = le64(main.body.data());
  if (set.slice_size == 0) return error(main.file, "the main packet's slice size is 0");
  if (set.slice_size % 4 != 0) {
    return error(main.file, "the main packet's slice size, " + std::to_string(set.slice_size) +
                                " bytes, is not a multiple of 4");
  }
  const uint64_t count = le32(main.body.data() + 8);
  const uint64_t room = (main.body.size() - MAIN_FIXED_BYTES) / ID_BYTES;
  if (count > room) {
    return error(main.file, "the main packet lists " + counted(count, "file") +
                                " of its recovery set but has room for the IDs of " +
                                std::to_string(room));
  }
  std::set<Par2Id> listed;
  const std::string all = files_named();
  for (size_t i = 0; i < count; ++i) {
    Par2File file;
    file.id = array_at<16>(main.body.data() + MAIN_FIXED_BYTES + i * ID_BYTES);
    if (!listed.insert(file.id).second) {
      return error(main.file, "the main packet lists one file twice");
    }
    const size_t n = static_cast<size_t>(count);
    const auto description = gathered.descriptions.find(file.id);
    if (description == gathered.descriptions.end()) {
      return error(all, file_number(i, n) + " has no description packet");
    }
    const std::vector<uint8_t>& d = description->second.body;
    file.md5 = array_at<16>(d.data() + 16);
    file.md5_16k = array_at<16>(d.data() + 32);
    file.length = le64(d.data() + 48);
    file.name = name_of(bytes_of_text(std::span(d).subspan(DESCRIPTION_FIXED_BYTES)));
    const auto unicode = gathered.unicode_names.find(file.id);
    if (unicode != gathered.unicode_names.end()) {
      if (auto name = utf8_of_utf16(std::span(unicode->second.body).subspan(ID_BYTES))) {
        file.name = name_of(std::move(*name));
      }
    }
    if (file.name.empty()) {
      return error(description->second.file, file_number(i, n) + " has no name");
    }

    const auto sums = gathered.slice_sums.find(file.id);
    if (sums == gathered.slice_sums.end()) {
      return error(all, file_number(i, n) + " has no slice checksums");
    }
    const std::vector<uint8_t>& s = sums->second.body;
    const uint64_t slices = (s.size() - ID_BYTES) / SLICE_ENTRY_BYTES;
    const uint64_t needed =
        file.length / set.slice_size + (file.length % set.slice_size != 0 ? 1 : 0);
    if (slices != needed) {
      return error(sums->second.file, "the slice checksums of " + file_number(i, n) + " hold " +
                                          counted(slices, "slice") + ", where a file of " +
                                          counted(file.length, "byte") + " has " +
                                          std::to_string(needed));
    }
    file.slices.reserve(static_cast<size_t>(slices));
    for (size_t k = 0; k < slices; ++k) {
      const uint8_t* entry = s.data() + ID_BYTES + k * SLICE_ENTRY_BYTES;
      file.slices.push_back({array_at<16>(entry), le32(entry + 16)});
    }
    set.files.push_back(std::move(file));
  }
  // A recovery slice of another length than the slice size's is damaged
  // where its length is, and no block par2 could use.
  if (set.slice_size <= std::numeric_limits<uint64_t>::max() - RECOVERY_HEAD_BYTES) {
    const auto found = gathered.recovery.find(RECOVERY_HEAD_BYTES + set.slice_size);
    if (found != gathered.recovery.end()) set.recovery_blocks = found->second.size();
  }
  return set;
}

}  // namespace pairmend
