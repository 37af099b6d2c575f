// The body of every MD5 lane kernel, written once over a vector type.
//
// Included only by the kernel files, each of which instantiates it with a
// vector type of its own declared in an unnamed namespace. Such an
// instantiation has internal linkage: it stays private to its file and is
// never the copy that the linker keeps for another file, so code built for
// AVX-512 cannot stand in for the AVX2 or the portable kernel. It calls
// nothing but the vector type's own functions.
//
// The messages of a batch are one message with one word, or two words in
// a row, changed per lane. So each block's words are read once for all
// lanes; where no lane changes the block, each step adds one shared value
// (the word plus the step constant, summed once per block) to every lane.
// Only in a block where some lane has a changed word does each lane get a
// message of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "arch/kernels.h"
#include "arch/md5_constants.h"

// The state must live in registers through all 64 steps: every helper is
// inlined into the block loop, and every loop over registers unrolled.
#if defined(__GNUC__)
#define PAIRMEND_UNROLL _Pragma("GCC unroll 8")
#define PAIRMEND_INLINE [[gnu::always_inline]] inline
#define PAIRMEND_LAMBDA_INLINE __attribute__((always_inline))
#define PAIRMEND_NOINLINE [[gnu::noinline]]
#elif defined(_MSC_VER)
#define PAIRMEND_UNROLL
#define PAIRMEND_INLINE __forceinline
#define PAIRMEND_LAMBDA_INLINE
#define PAIRMEND_NOINLINE __declspec(noinline)
#else
#define PAIRMEND_UNROLL
#define PAIRMEND_INLINE inline
#define PAIRMEND_LAMBDA_INLINE
#define PAIRMEND_NOINLINE
#endif

namespace pairmend {
namespace md5_lanes_body {

// V provides: type Reg; WIDTH, the lanes of one Reg; splat, load (any
// alignment), store (any alignment), add; rotl<S>; round<K>(b, c, d) for
// MD5's auxiliary functions F, G, H, I. R registers run interleaved, so a
// kernel hashes V::WIDTH * R lanes.
template <class V, unsigned R>
struct Lanes {
  using Reg = typename V::Reg;
  static constexpr unsigned LANES = V::WIDTH * R;

  struct State {
    Reg a[R], b[R], c[R], d[R];
  };

  // a = b + rotl(a + f(b, c, d) + term, s), for every register. `term`
  // gives the message word plus step constant of register r.
  template <size_t I, class Term>
  PAIRMEND_INLINE static void step(Reg (&a)[R], const Reg (&b)[R], const Reg (&c)[R], const Reg (&d)[R],
                   Term term) {
    PAIRMEND_UNROLL
    for (unsigned r = 0; r < R; ++r) {
      const Reg sum = V::add(V::add(a[r], term(r)), V::template round<I / 16>(b[r], c[r], d[r]));
      a[r] = V::add(b[r], V::template rotl<MD5_ROTATION[I / 16][I % 4]>(sum));
    }
  }

  // The 64 steps, spelled out at compile time; the register each step
  // updates moves back by one.
  template <class TermOf, size_t... G>
  PAIRMEND_INLINE static void all_steps(State& s, TermOf term_of, std::index_sequence<G...>) {
    (([&]() PAIRMEND_LAMBDA_INLINE {
       step<4 * G + 0>(s.a, s.b, s.c, s.d, term_of.template at<4 * G + 0>());
       step<4 * G + 1>(s.d, s.a, s.b, s.c, term_of.template at<4 * G + 1>());
       step<4 * G + 2>(s.c, s.d, s.a, s.b, term_of.template at<4 * G + 2>());
       step<4 * G + 3>(s.b, s.c, s.d, s.a, term_of.template at<4 * G + 3>());
     }()),
     ...);
  }

  // Every lane shares the message: one word plus constant per step, summed
  // once for all lanes.
  struct SharedTerms {
    const uint32_t* words;
    template <size_t I>
    PAIRMEND_INLINE auto at() const {
      const Reg t = V::splat(words[MD5_MESSAGE_ORDER[I]] + MD5_STEP_CONSTANT[I]);
      return [t](unsigned) PAIRMEND_LAMBDA_INLINE { return t; };
    }
  };

  // Lane-wise messages: words[w * LANES + lane].
  struct OwnTerms {
    const uint32_t* words;
    template <size_t I>
    PAIRMEND_INLINE auto at() const {
      const uint32_t* row = words + size_t{MD5_MESSAGE_ORDER[I]} * LANES;
      const Reg k = V::splat(MD5_STEP_CONSTANT[I]);
      return [row, k](unsigned r) PAIRMEND_LAMBDA_INLINE {
        return V::add(V::load(row + r * V::WIDTH), k);
      };
    }
  };

  template <class Terms>
  PAIRMEND_INLINE static void compress(State& s, Terms terms) {
    const State before = s;
    all_steps(s, terms, std::make_index_sequence<16>{});
    PAIRMEND_UNROLL
    for (unsigned r = 0; r < R; ++r) {
      s.a[r] = V::add(s.a[r], before.a[r]);
      s.b[r] = V::add(s.b[r], before.b[r]);
      s.c[r] = V::add(s.c[r], before.c[r]);
      s.d[r] = V::add(s.d[r], before.d[r]);
    }
  }

  // The run, where SECOND says that change_xor_next is set. Each is a
  // function of its own, so that the one-word loop's registers are
  // allocated as if the other did not exist: in one function with both,
  // it kept its pointers on the stack, 6 instructions a block more (0.4%
  // under callgrind).
  template <bool SECOND>
  PAIRMEND_NOINLINE static void run_lanes(const Md5LaneBatch* batch) {
    State s;
    if (const uint32_t* in = batch->start_lanes) {
      PAIRMEND_UNROLL
      for (unsigned r = 0; r < R; ++r) {
        s.a[r] = V::load(in + 0 * LANES + r * V::WIDTH);
        s.b[r] = V::load(in + 1 * LANES + r * V::WIDTH);
        s.c[r] = V::load(in + 2 * LANES + r * V::WIDTH);
        s.d[r] = V::load(in + 3 * LANES + r * V::WIDTH);
      }
    } else {
      PAIRMEND_UNROLL
      for (unsigned r = 0; r < R; ++r) {
        s.a[r] = V::splat(batch->start[0]);
        s.b[r] = V::splat(batch->start[1]);
        s.c[r] = V::splat(batch->start[2]);
        s.d[r] = V::splat(batch->start[3]);
      }
    }
    const uint64_t total = batch->body_blocks + batch->tail_blocks;
    const uint64_t first = batch->first_block;
    const uint64_t* change_block = batch->change_block;
    const uint32_t* change_word = batch->change_word;
    const uint32_t* change_xor = batch->change_xor;
    const uint32_t* xor_next = batch->change_xor_next;
    unsigned next = 0;  // the first lane whose changed block is still ahead
    while (next < LANES && change_block[next] < first) ++next;
    // Lanes [spill, next) changed the block before the current one: those
    // whose change was its last word carry their second word into this
    // block's first. Before the first block, that is the run's block
    // first - 1, which an earlier run hashed.
    unsigned spill = next;
    if constexpr (SECOND) {
      if (first > 0) {
        while (spill > 0 && change_block[spill - 1] == first - 1) --spill;
      }
    }
    for (uint64_t block = 0; block < total; ++block) {
      const uint8_t* bytes = block < batch->body_blocks
                                 ? batch->body + block * 64
                                 : batch->tail + (block - batch->body_blocks) * 64;
      uint32_t w[16];
      std::memcpy(w, bytes, sizeof w);  // little-endian words, as on x86
      const uint64_t at = first + block;
      bool carried = false;
      if constexpr (SECOND) {
        for (unsigned lane = spill; lane < next; ++lane) {
          carried |= change_word[lane] == 15 && xor_next[lane] != 0;
        }
      }
      const unsigned from = next;  // this block's changed lanes start here
      if (carried || (next < LANES && change_block[next] == at)) {
        uint32_t words[16 * LANES];
        for (unsigned i = 0; i < 16; ++i) {
          for (unsigned lane = 0; lane < LANES; ++lane) words[i * LANES + lane] = w[i];
        }
        if constexpr (SECOND) {
          for (unsigned lane = spill; lane < from; ++lane) {
            if (change_word[lane] == 15) words[lane] ^= xor_next[lane];
          }
        }
        for (; next < LANES && change_block[next] == at; ++next) {
          const uint32_t word = change_word[next];
          words[word * LANES + next] ^= change_xor[next];
          if constexpr (SECOND) {
            if (word < 15) words[(word + 1) * LANES + next] ^= xor_next[next];
          }
        }
        compress(s, OwnTerms{words});
      } else {
        compress(s, SharedTerms{w});
      }
      spill = from;
    }
    PAIRMEND_UNROLL
    for (unsigned r = 0; r < R; ++r) {
      V::store(batch->out + 0 * LANES + r * V::WIDTH, s.a[r]);
      V::store(batch->out + 1 * LANES + r * V::WIDTH, s.b[r]);
      V::store(batch->out + 2 * LANES + r * V::WIDTH, s.c[r]);
      V::store(batch->out + 3 * LANES + r * V::WIDTH, s.d[r]);
    }
  }

  static void run(const Md5LaneBatch* batch) {
    if (batch->change_xor_next) {
      run_lanes<true>(batch);
    } else {
      run_lanes<false>(batch);
    }
  }
};

}  // namespace md5_lanes_body
}  // namespace pairmend
