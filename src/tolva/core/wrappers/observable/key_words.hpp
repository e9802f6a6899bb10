// tolva/core/wrappers/observable/key_words.hpp: the words of an operator key and their hashing, in plain C++
// (no Python header; tests/cpp/test_key_words.cpp tests it under the sanitizers). A key is one 64-bit word
// per (qubit, letter) pair, in key order; the term pool keys its entries by them.
#pragma once

#include "buffers.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tolva::key_words {

using buffers::Buffer;

/// Qubits of a native key lie in [-kQubitBound, kQubitBound).
constexpr int64_t kQubitBound = int64_t(1) << 42;

/// A letter as a pool's keys hold it, one word: qubit + kQubitBound in the high 43 bits, the letter's code
/// point in the low 21. Words order as their qubits do.
inline uint64_t letter_word(int64_t qubit, uint32_t letter) { return (uint64_t(qubit + kQubitBound) << 21) | letter; }

/// One (qubit, letter) pair (letter_word). Words order as their qubits do, which is all the
/// stable sort needs.
inline uint64_t pair_word(int64_t qubit, uint32_t letter) { return letter_word(qubit, letter); }
inline uint64_t qubit_bits(uint64_t word) { return word >> 21; }
inline int64_t qubit_of(uint64_t word) { return int64_t(word >> 21) - kQubitBound; }
inline uint32_t letter_of(uint64_t word) { return uint32_t(word & 0x1FFFFF); }

inline uint64_t mix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}
/// A key's hash is a polynomial over its words (a short dependency chain per word), then a strong
/// finalizer for the table. The polynomial's state after `n` words, from state `h`: h * F^n plus a share
/// that depends on the words alone, hash_fold(0, words, n). So the state after two runs of words is
/// hash_fold(h, first) * F^(second's length) + hash_fold(0, second): keys that share a run of words can
/// share its share.
constexpr uint64_t kHashSeed = 0x243f6a8885a308d3ULL, kHashFactor = 0x9e3779b97f4a7c15ULL;
/// Four words at a time it is the same polynomial, h * F^4 + (w0 * F^4 + w1 * F^3 + w2 * F^2 + w3 * F): the
/// chain through h is one multiply and one add per four words, the rest independent of it.
inline uint64_t hash_fold(uint64_t h, const uint64_t* words, size_t n) {
    constexpr uint64_t f1 = kHashFactor, f2 = f1 * f1, f3 = f2 * f1, f4 = f3 * f1;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) h = h * f4 + ((words[i] * f4 + words[i + 1] * f3) + (words[i + 2] * f2 + words[i + 3] * f1));
    for (; i < n; ++i) h = (h + words[i]) * kHashFactor;
    return h;
}
inline uint64_t hash_finish(uint64_t h, size_t n) { return mix(h ^ n); }
inline uint64_t hash_words(const uint64_t* words, size_t n) { return hash_finish(hash_fold(kHashSeed, words, n), n); }

/// Appends n words: the vector's range insert is a large call of its own, and keys are a few words long.
/// The new words are unwritten until copied (the allocator's default-initialisation), and the copy is a
/// plain loop, which a push_back per word is not (it stores the vector's end at every word).
inline void append_words(Buffer<uint64_t>& to, const uint64_t* words, size_t n) {
    const size_t at = to.size();
    if (to.capacity() - at < n) to.reserve(std::max(to.capacity() * 2, at + n));
    to.resize(at + n);
    uint64_t* out = to.data() + at;
    for (size_t k = 0; k < n; ++k) out[k] = words[k];
}

/// Whether two runs of n key words are equal. Keys are a few words long and a lookup compares mostly
/// equal ones (their hashes' tags matched): a plain loop beats the library call.
inline bool same_words(const uint64_t* a, const uint64_t* b, size_t n) {
    for (size_t k = 0; k < n; ++k)
        if (a[k] != b[k]) return false;
    return true;
}

/// The words of a native key. Up to kInline of them live inline, so most keys cost no allocation; the
/// buffer does not move (`data_` may point into the object itself). A key may also read words that live
/// elsewhere (view), which must outlast it.
class KeyWords {
  public:
    static constexpr size_t kInline = 32;
    KeyWords() = default;
    KeyWords(const KeyWords&) = delete;
    KeyWords& operator=(const KeyWords&) = delete;

    /// Room for n words (the contents are not kept).
    uint64_t* reset(size_t n) {
        uint64_t* room = inline_;
        if (n > kInline) {
            heap_.reset(new uint64_t[n]);
            room = heap_.get();
        }
        data_ = room;
        size_ = n;
        return room;
    }
    /// The n words at `words`, not copied.
    void view(const uint64_t* words, size_t n) {
        data_ = words;
        size_ = n;
    }
    void shrink(size_t n) { size_ = n; }
    const uint64_t* data() const { return data_; }
    size_t size() const { return size_; }

  private:
    uint64_t inline_[kInline];
    std::unique_ptr<uint64_t[]> heap_;
    const uint64_t* data_ = inline_;
    size_t size_ = 0;
};

constexpr uint32_t kKeyOrder = UINT32_MAX;
/// A packed term of at most this many letters keeps its own order in `order` itself, as a permutation of
/// its key's words (four bits per letter: the key position of the term's k-th letter); a longer one keeps
/// its words in the order arena, from index `order`.
constexpr uint32_t kInlineOrder = 8;
/// Such a code's places are below 8, so its top bit is free: set, it is a stored Term's written order
/// (Key::written), never a packed term's.
constexpr uint32_t kWrittenTag = 0x80000000u;
/// The key place of the k-th letter in a written order code with its tag: the low three bits of its
/// four (the last letter's fourth is the tag).
inline size_t written_place(uint32_t written, size_t k) { return (written >> (4 * k)) & 0x7; }

/// The permutation code of `term_words`, the same words as `key_words` in another order (distinct qubits).
inline uint32_t inline_order(const uint64_t* key_words, const uint64_t* term_words, size_t n) {
    uint32_t code = 0;
    // Qubits below 64 (a product's, mostly): each key word's place by its qubit, read back with no search,
    // whose branches a processor cannot predict.
    uint8_t place[64];
    bool below_64 = true;
    for (size_t j = 0; j < n; ++j) {
        const int64_t q = qubit_of(key_words[j]);
        below_64 = below_64 && q >= 0 && q < 64;
        if (below_64) place[q] = uint8_t(j);
    }
    if (below_64) {
        for (size_t k = 0; k < n; ++k) code |= uint32_t(place[qubit_of(term_words[k])]) << (4 * k);
        return code;
    }
    for (size_t k = 0; k < n; ++k) {
        size_t j = 0;
        while (j + 1 < n && key_words[j] != term_words[k]) ++j;
        code |= uint32_t(j) << (4 * k);
    }
    return code;
}

}  // namespace tolva::key_words
