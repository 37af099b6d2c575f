// Every MD5 lane kernel this processor runs against Md5Context: each lane's
// out words must be the digest of that lane's own message, the message
// with that lane's change applied, hashed whole.
//
// From the end of the input (FuzzedDataProvider): the message length, the
// first block of the batch, whether the lanes change one word each or two
// words in a row (change_xor_next null or set), and up to 64 lane changes
// (cycled over the lanes); the message bytes come from the front.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "arch/dispatch.h"
#include "md5/md5.h"
#include "reference.h"

namespace {

constexpr size_t MAX_LEN = 1200;  // some 19 blocks: a batch well past its first

struct LaneChange {
  uint64_t offset;  // of the changed word's first byte, a multiple of 4
  uint32_t xor_mask;
  uint32_t xor_next;  // into the four bytes after it, in the next block after word 15
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  FuzzedDataProvider provider(input, size);
  const size_t len = provider.ConsumeIntegralInRange<size_t>(1, MAX_LEN);
  const size_t whole_blocks = len / 64;
  // The batch may start at the tail block, but not past the last message
  // byte: a lane needs a byte of its own to change.
  const size_t first_block = provider.ConsumeIntegralInRange<size_t>(0, (len - 1) / 64);
  const size_t first_byte = first_block * 64;

  // Changes fall in the message's own bytes from the batch's first block
  // on: a byte of the word past the end of the message is left alone.
  const size_t distinct = provider.ConsumeIntegralInRange<size_t>(1, pairmend::MD5_LANES_AVX512);
  const bool two_words = provider.ConsumeBool();
  std::vector<LaneChange> changes(distinct);
  for (LaneChange& c : changes) {
    c.offset = (first_byte + provider.ConsumeIntegralInRange<size_t>(0, len - first_byte - 1)) / 4 * 4;
    c.xor_mask = provider.ConsumeIntegral<uint32_t>();
    c.xor_next = two_words ? provider.ConsumeIntegral<uint32_t>() : 0;
    for (size_t b = 0; b < 4; ++b) {
      if (c.offset + b >= len) c.xor_mask &= ~(uint32_t{0xFF} << (8 * b));
      if (c.offset + 4 + b >= len) c.xor_next &= ~(uint32_t{0xFF} << (8 * b));
    }
  }

  // The batch is hashed in runs, as the sweep hands it one piece of the
  // file after another: the blocks where a new run starts, ascending.
  std::vector<size_t> run_starts = {first_block};
  const size_t cuts = provider.ConsumeIntegralInRange<size_t>(0, 6);
  for (size_t i = 0; i < cuts; ++i) {
    run_starts.push_back(provider.ConsumeIntegralInRange<size_t>(first_block, whole_blocks));
  }
  std::sort(run_starts.begin(), run_starts.end());

  std::vector<uint8_t> message = provider.ConsumeBytes<uint8_t>(len);
  // Short inputs still give a full message, from a fixed filler.
  for (size_t i = message.size(); i < len; ++i) message.push_back(static_cast<uint8_t>(i * 167 + 13));

  // The unchanged message: Md5Context and the RFC's MD5 must agree before
  // Md5Context can stand for the truth below.
  {
    pairmend::Md5Context whole;
    whole.consume(message);
    fuzzref::expect(pairmend::compute(whole) == fuzzref::md5(message), "Md5Context differs from the RFC's MD5");
  }

  // Whole blocks from the first block on, in an allocation of exactly
  // their size, so that a read past them is caught.
  std::vector<uint8_t> body(message.begin() + static_cast<std::ptrdiff_t>(first_byte),
                            message.begin() + static_cast<std::ptrdiff_t>(whole_blocks * 64));
  // The tail: the rest of the message, 0x80, zeros, the bit length.
  std::vector<uint8_t> tail(message.begin() + static_cast<std::ptrdiff_t>(whole_blocks * 64), message.end());
  tail.push_back(0x80);
  while (tail.size() % 64 != 56) tail.push_back(0);
  for (int i = 0; i < 8; ++i) tail.push_back(static_cast<uint8_t>(uint64_t{len} * 8 >> (8 * i)));
  pairmend::Md5Context prefix;
  prefix.consume(std::span(message).first(first_byte));

  // Each distinct change's digest, hashed whole from its own message.
  std::vector<std::array<uint32_t, 4>> expected(distinct);
  for (size_t c = 0; c < distinct; ++c) {
    std::vector<uint8_t> own = message;
    for (size_t b = 0; b < 4 && changes[c].offset + b < len; ++b) {
      own[changes[c].offset + b] ^= static_cast<uint8_t>(changes[c].xor_mask >> (8 * b));
    }
    for (size_t b = 0; b < 4 && changes[c].offset + 4 + b < len; ++b) {
      own[changes[c].offset + 4 + b] ^= static_cast<uint8_t>(changes[c].xor_next >> (8 * b));
    }
    pairmend::Md5Context context;
    context.consume(own);
    expected[c] = pairmend::digest_words(pairmend::compute(context));
  }

  for (const auto& kernel : pairmend::md5_lanes_kernels()) {
    if (!pairmend::cpu_runs(kernel.needs)) continue;
    const unsigned lanes = kernel.lanes;
    // Lane i takes change i modulo the distinct ones, then the lanes are
    // put in ascending order of block.
    std::vector<size_t> source(lanes);
    for (unsigned i = 0; i < lanes; ++i) source[i] = i % distinct;
    std::stable_sort(source.begin(), source.end(), [&](size_t a, size_t b) {
      return changes[a].offset / 64 < changes[b].offset / 64;
    });

    std::vector<uint64_t> change_block(lanes);
    std::vector<uint32_t> change_word(lanes);
    std::vector<uint32_t> change_xor(lanes);
    std::vector<uint32_t> change_xor_next(lanes);
    for (unsigned i = 0; i < lanes; ++i) {
      const LaneChange& c = changes[source[i]];
      change_block[i] = c.offset / 64;
      change_word[i] = static_cast<uint32_t>(c.offset % 64 / 4);
      change_xor[i] = c.xor_mask;
      change_xor_next[i] = c.xor_next;
    }
    std::vector<uint32_t> out(4 * size_t{lanes});
    for (size_t r = 0; r < run_starts.size(); ++r) {
      const bool last = r + 1 == run_starts.size();
      const size_t end = last ? whole_blocks : run_starts[r + 1];
      pairmend::Md5LaneBatch run{};
      run.body = body.data() + (run_starts[r] - first_block) * 64;
      run.body_blocks = end - run_starts[r];
      run.tail = tail.data();
      run.tail_blocks = last ? tail.size() / 64 : 0;
      run.first_block = run_starts[r];
      std::copy(prefix.state.begin(), prefix.state.end(), run.start);
      run.start_lanes = r == 0 ? nullptr : out.data();
      run.change_block = change_block.data();
      run.change_word = change_word.data();
      run.change_xor = change_xor.data();
      run.change_xor_next = two_words ? change_xor_next.data() : nullptr;
      run.out = out.data();
      kernel.run(&run);
    }

    for (unsigned i = 0; i < lanes; ++i) {
      for (size_t k = 0; k < 4; ++k) {
        if (out[k * lanes + i] != expected[source[i]][k]) {
          std::fprintf(stderr,
                       "kernel %s, lane %u of %u, word %zu: length %zu, first block %zu, %zu runs, "
                       "change at %llu (block %llu, word %u) xor %08x, next %s %08x\n",
                       kernel.name, i, lanes, k, len, first_block, run_starts.size(),
                       static_cast<unsigned long long>(changes[source[i]].offset),
                       static_cast<unsigned long long>(change_block[i]), change_word[i], change_xor[i],
                       two_words ? "set" : "null", change_xor_next[i]);
          fuzzref::disagree("an MD5 lane differs from Md5Context on its own message");
        }
      }
    }
  }
  return 0;
}
