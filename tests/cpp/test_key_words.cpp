// tests/cpp/test_key_words.cpp: key_words.hpp, the words of an operator key and their hashing, against
// independent computations: the hash's polynomial one word at a time, the words' fields at the bounds of
// the qubit range, written orders read back, and the key buffer's inline and heap rooms.
#include "tolva/core/wrappers/observable/key_words.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace kw = tolva::key_words;

namespace {

int checks_failed = 0;
int checks_passed = 0;
std::string context;

#define CHECK(cond)                                                                                   \
    do {                                                                                              \
        if (cond) {                                                                                   \
            ++checks_passed;                                                                          \
        } else {                                                                                      \
            ++checks_failed;                                                                          \
            std::fprintf(stderr, "%s:%d: CHECK(%s) failed [%s]\n", __FILE__, __LINE__, #cond,       \
                         context.c_str());                                                            \
        }                                                                                             \
    } while (0)

/// The polynomial of hash_fold, one word at a time: (h + w) * F for each word.
uint64_t fold_by_word(uint64_t h, const std::vector<uint64_t>& words) {
    for (uint64_t w : words) h = (h + w) * kw::kHashFactor;
    return h;
}

uint64_t power(uint64_t f, size_t n) {
    uint64_t p = 1;
    while (n--) p *= f;
    return p;
}

void test_fields_at_the_bounds() {
    const int64_t qubits[] = {-kw::kQubitBound, -1, 0, 1, 63, 64, kw::kQubitBound - 1};
    const uint32_t letters[] = {'I', 'X', 'Y', 'Z', 0x10FFFF};
    for (int64_t q : qubits)
        for (uint32_t l : letters) {
            context = "qubit " + std::to_string(q) + ", letter " + std::to_string(l);
            const uint64_t w = kw::pair_word(q, l);
            CHECK(kw::qubit_of(w) == q);
            CHECK(kw::letter_of(w) == l);
        }
    // Words order as their qubits do, whatever the letters.
    context = "order";
    for (size_t i = 0; i + 1 < sizeof qubits / sizeof qubits[0]; ++i) {
        CHECK(kw::pair_word(qubits[i], 0x10FFFF) < kw::pair_word(qubits[i + 1], 'I'));
        CHECK(kw::qubit_bits(kw::pair_word(qubits[i], 'Z')) < kw::qubit_bits(kw::pair_word(qubits[i + 1], 'X')));
    }
}

void test_hash_is_its_polynomial() {
    std::mt19937_64 rng(7);
    for (size_t n = 0; n <= 13; ++n) {
        context = "length " + std::to_string(n);
        std::vector<uint64_t> words(n);
        for (auto& w : words) w = rng();
        const uint64_t h = rng();
        // Four at a time, the same polynomial as one at a time.
        CHECK(kw::hash_fold(h, words.data(), n) == fold_by_word(h, words));
        CHECK(kw::hash_words(words.data(), n) == kw::mix(fold_by_word(kw::kHashSeed, words) ^ n));
        // Runs compose: the state after a then b is fold(h, a) * F^len(b) + fold(0, b).
        for (size_t cut = 0; cut <= n; ++cut) {
            const uint64_t first = kw::hash_fold(h, words.data(), cut);
            const uint64_t second = kw::hash_fold(0, words.data() + cut, n - cut);
            CHECK(first * power(kw::kHashFactor, n - cut) + second == kw::hash_fold(h, words.data(), n));
        }
    }
    // The length is hashed: a key and that key with a zero word more differ.
    context = "length hashed";
    const uint64_t one[] = {0}, two[] = {0, 0};
    CHECK(kw::hash_words(one, 1) != kw::hash_words(two, 2));
    CHECK(kw::hash_words(nullptr, 0) != kw::hash_words(one, 1));
}

void test_written_orders_read_back() {
    // A term's letters in another order than its key's (distinct qubits): inline_order's code gives, for
    // the term's k-th letter, its place in the key; the tagged code reads back the same way.
    std::mt19937_64 rng(11);
    for (int64_t offset : {int64_t(0), int64_t(60), int64_t(1) << 40, -(int64_t(1) << 40)}) {
        for (size_t n = 1; n <= kw::kInlineOrder; ++n) {
            context = "offset " + std::to_string(offset) + ", " + std::to_string(n) + " letters";
            std::vector<uint64_t> key(n), term(n);
            for (size_t j = 0; j < n; ++j) key[j] = kw::pair_word(offset + int64_t(3 * j), "XYZ"[j % 3]);
            std::vector<size_t> perm(n);
            for (size_t j = 0; j < n; ++j) perm[j] = j;
            std::shuffle(perm.begin(), perm.end(), rng);
            for (size_t k = 0; k < n; ++k) term[k] = key[perm[k]];
            const uint32_t code = kw::inline_order(key.data(), term.data(), n);
            bool places = true, written = true;
            for (size_t k = 0; k < n; ++k) {
                places = places && ((code >> (4 * k)) & 0xF) == perm[k];
                written = written && kw::written_place(kw::kWrittenTag | code, k) == perm[k];
            }
            CHECK(places);
            CHECK(written);
        }
    }
}

void test_key_rooms() {
    context = "key rooms";
    kw::KeyWords words;
    for (size_t n : {size_t(0), size_t(1), kw::KeyWords::kInline, kw::KeyWords::kInline + 1, size_t(1000), size_t(3)}) {
        uint64_t* room = words.reset(n);
        for (size_t k = 0; k < n; ++k) room[k] = k * 7 + 1;
        CHECK(words.size() == n && words.data() == room);
        bool kept = true;
        for (size_t k = 0; k < n; ++k) kept = kept && words.data()[k] == k * 7 + 1;
        CHECK(kept);
    }
    const uint64_t elsewhere[] = {5, 6, 7};
    words.view(elsewhere, 3);
    CHECK(words.data() == elsewhere && words.size() == 3);
    words.shrink(2);
    CHECK(words.size() == 2);

    context = "appended words";
    tolva::buffers::Buffer<uint64_t> arena;
    std::vector<uint64_t> expected;
    for (size_t n = 0; n < 40; ++n) {
        std::vector<uint64_t> run(n % 9);
        for (size_t k = 0; k < run.size(); ++k) run[k] = n * 100 + k;
        kw::append_words(arena, run.data(), run.size());
        expected.insert(expected.end(), run.begin(), run.end());
    }
    CHECK(arena.size() == expected.size() && kw::same_words(arena.data(), expected.data(), expected.size()));
    CHECK(!kw::same_words(arena.data(), expected.data() + 1, 3));
}

}  // namespace

int main() {
    test_fields_at_the_bounds();
    test_hash_is_its_polynomial();
    test_written_orders_read_back();
    test_key_rooms();
    std::printf("key_words: %d checks passed, %d failed\n", checks_passed, checks_failed);
    return checks_failed == 0 ? 0 : 1;
}
