// A .par2 file is outside input: whatever its bytes, reading it must not
// crash nor allocate what a length field asks for past the bytes there
// (libFuzzer's memory limit stops a run that does), and a set read from it
// must be one the program can trust: a slice size that is a multiple of 4
// and not 0, each file with a name and listed once, and as many slices as
// its length fills.
//
// The input's first byte says how it makes the files:
//   even: the rest is the bytes of .par2 files, one where the byte is 0,
//         else two, split where the byte puts the split (byte / 256 of the
//         way);
//   odd:  the rest is records, each made into a packet whose MD5 holds
//         (which a fuzzer would never find alone): a kind byte, a body
//         length (two bytes, little-endian) and the body. The kind's low
//         three bits give the packet's type: main, file description, slice
//         checksums, Unicode name, recovery slice, creator, bytes that are
//         no packet, or a main packet that lists the file IDs of the sound
//         descriptions before it, each once, after the body's slice size.
//         Bit 3 puts it in the second of two sets, bit 4 in the second
//         file, bit 5 spoils its MD5.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <span>
#include <variant>
#include <vector>

#include "reference.h"
#include "sources/par2_set.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* TYPES[] = {"PAR 2.0\0Main\0\0\0\0", "PAR 2.0\0FileDesc",
                                 "PAR 2.0\0IFSC\0\0\0\0", "PAR 2.0\0UniFileN",
                                 "PAR 2.0\0RecvSlic",     "PAR 2.0\0Creator\0"};
constexpr uint8_t RAW = 6;
constexpr uint8_t LISTING_MAIN = 7;

void put64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes packet(uint8_t set, const char* type, Bytes body, bool spoiled) {
  body.resize((body.size() + 3) / 4 * 4);
  Bytes hashed(16, set);
  hashed.insert(hashed.end(), type, type + 16);
  hashed.insert(hashed.end(), body.begin(), body.end());
  Bytes out = {'P', 'A', 'R', '2', 0, 'P', 'K', 'T'};
  put64(out, 32 + hashed.size());
  const std::array<uint8_t, 16> sum = fuzzref::md5(hashed);
  out.insert(out.end(), sum.begin(), sum.end());
  if (spoiled) out.back() ^= 1;
  out.insert(out.end(), hashed.begin(), hashed.end());
  return out;
}

std::array<Bytes, 2> sealed_files(const uint8_t* data, size_t size) {
  std::array<Bytes, 2> files;
  std::vector<std::array<uint8_t, 16>> ids;  // of the descriptions so far
  size_t at = 0;
  while (size - at >= 3) {
    const uint8_t kind = data[at];
    const size_t length = std::min<size_t>(data[at + 1] | size_t{data[at + 2]} << 8, size - at - 3);
    Bytes body(data + at + 3, data + at + 3 + length);
    at += 3 + length;
    const uint8_t type = kind & 7;
    const uint8_t set = (kind & 8) != 0 ? 0xB0 : 0xA0;
    Bytes& file = files[(kind >> 4) & 1];
    if (type == RAW) {
      file.insert(file.end(), body.begin(), body.end());
      continue;
    }
    if (type == LISTING_MAIN) {
      body.resize(8);
      const auto count = static_cast<uint32_t>(ids.size());
      for (int i = 0; i < 4; ++i) body.push_back(static_cast<uint8_t>(count >> (8 * i)));
      for (const auto& id : ids) body.insert(body.end(), id.begin(), id.end());
    }
    if (type == 1 && body.size() >= 16 && (kind & 32) == 0) {
      std::array<uint8_t, 16> id{};
      std::memcpy(id.data(), body.data(), 16);
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    const Bytes made =
        packet(set, TYPES[type == LISTING_MAIN ? 0 : type], std::move(body), (kind & 32) != 0);
    file.insert(file.end(), made.begin(), made.end());
  }
  return files;
}

void check_set(const pairmend::Par2Set& set) {
  fuzzref::expect(set.slice_size != 0 && set.slice_size % 4 == 0,
                  "a set's slice size is a multiple of 4, not 0");
  std::set<pairmend::Par2Id> ids;
  for (const pairmend::Par2File& f : set.files) {
    fuzzref::expect(ids.insert(f.id).second, "a set lists each file once");
    fuzzref::expect(!f.name.empty(), "a file of a set has a name");
    fuzzref::expect(f.name.find('\\') == std::string::npos, "names are separated by '/'");
    const uint64_t slices = f.length / set.slice_size + (f.length % set.slice_size != 0 ? 1 : 0);
    fuzzref::expect(f.slices.size() == slices, "a file's slices fill its length");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::vector<Bytes> files;
  if (mode % 2 == 1) {
    for (Bytes& f : sealed_files(data + 1, size - 1)) {
      if (!f.empty()) files.push_back(std::move(f));
    }
  } else {
    const std::span<const uint8_t> rest(data + 1, size - 1);
    const size_t split = rest.size() * mode / 256;
    if (mode == 0) {
      files.emplace_back(rest.begin(), rest.end());
    } else {
      files.emplace_back(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(split));
      files.emplace_back(rest.begin() + static_cast<ptrdiff_t>(split), rest.end());
    }
  }
  pairmend::Par2Reader reader;
  for (size_t i = 0; i < files.size(); ++i) {
    reader.add_bytes(files[i], i == 0 ? "'a.par2'" : "'b.par2'");
  }
  const auto result = reader.finish();
  if (const auto* set = std::get_if<pairmend::Par2Set>(&result)) {
    check_set(*set);
  } else {
    fuzzref::expect(!std::get<pairmend::SourceError>(result).message.empty(), "an error says why");
  }
  return 0;
}
