// tests/cpp/test_sector_kernels.cpp: the sector kernels (sector_kernels.hpp) against the full-space apply of
// state_kernels.hpp and against a plain scan of every row index, under the sanitizers of run.sh.
#include "tolva/linalg/sector_kernels.hpp"

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace k = tolva::kernels;
using k::Complex;

namespace {

int failed = 0, passed = 0;
std::string context;

#define CHECK(cond)                                                                                      \
    do {                                                                                                 \
        if (cond) {                                                                                      \
            ++passed;                                                                                    \
        } else {                                                                                         \
            ++failed;                                                                                    \
            std::fprintf(stderr, "%s:%d: CHECK(%s) failed [%s]\n", __FILE__, __LINE__, #cond, context.c_str()); \
        }                                                                                                \
    } while (0)

struct Case {
    const char* name;
    unsigned n;
    std::vector<uint64_t> masks;
    std::vector<unsigned> counts;
};

const std::vector<Case> cases = {
    {"number 3 of 7", 7, {0x7f}, {3}},
    {"number 0 of 5", 5, {0x1f}, {0}},
    {"number 5 of 5", 5, {0x1f}, {5}},
    {"spin 2 up 1 down of 8, interleaved", 8, {0xaa, 0x55}, {2, 1}},
    {"spin 3 up 3 down of 12", 12, {0xaaa, 0x555}, {3, 3}},
    {"two parts across bytes", 18, {0x3f00f, 0x00ff0}, {4, 3}},
};

/// Every row index of the sector appears once in states(), at its own index.
void test_indexing() {
    for (const Case& c : cases) {
        context = c.name;
        k::Sector s(c.n, c.masks, c.counts);
        CHECK(s.ok());
        s.build();
        uint64_t expected = 1;
        for (size_t p = 0; p < c.masks.size(); ++p)
            expected *= k::binomial(unsigned(__builtin_popcountll(c.masks[p])), c.counts[p]);
        CHECK(s.size() == expected);
        std::vector<int> seen(s.size(), 0);
        uint64_t members = 0;
        for (uint64_t r = 0; r < (uint64_t(1) << c.n); ++r) {
            if (!s.contains(r)) continue;
            ++members;
            const uint64_t i = s.index(r);
            CHECK(i < s.size());
            if (i >= s.size()) continue;
            ++seen[i];
            CHECK(s.states()[i] == r);
        }
        CHECK(members == s.size());
        for (int count : seen) CHECK(count == 1);
        if (c.masks.size() == 1)  // one part: the index is the order of the row indices
            for (uint64_t i = 1; i < s.size(); ++i) CHECK(s.states()[i - 1] < s.states()[i]);
    }
    context = "refusals";
    CHECK(!k::Sector(4, {0x3, 0x6}, {1, 1}).ok());  // overlapping parts
    CHECK(!k::Sector(4, {0x1f}, {1}).ok());          // outside the register
    CHECK(!k::Sector(4, {0xf}, {5}).ok());           // more 1s than bits
    CHECK(k::binomial(64, 32) == 1832624140942590534ULL);
}

/// A hopping sum XX + YY, ZZ and Z terms conserves the number of 1s, and per spin when each hop stays on
/// one spin; the sector apply then equals the full apply read on the sector's rows.
void test_apply_and_leak() {
    std::mt19937_64 rng(5);
    std::normal_distribution<double> normal;
    const unsigned n = 8;
    auto bit = [&](unsigned q) { return uint64_t(1) << (n - 1 - q); };
    std::vector<k::PauliTerm> terms;
    for (unsigned q = 0; q + 2 < n; ++q) {  // hops between qubits of one parity, as spin orbitals do
        const double c = normal(rng);
        const uint64_t x = bit(q) | bit(q + 2);
        terms.push_back({x, 0, c});  // XX
        terms.push_back({x, x, c});  // YY
        terms.push_back({0, x, Complex(normal(rng), 0.0)});
    }
    for (unsigned q = 0; q < n; ++q) terms.push_back({0, bit(q), Complex(normal(rng), 0.0)});
    const k::GroupedTerms g = k::group_by_x_mask(terms);
    const Complex constant(0.25, 0.0);

    for (const Case& c : {Case{"number 3 of 8", n, {0xff}, {3}}, Case{"spin 2 up 2 down", n, {0xaa, 0x55}, {2, 2}}}) {
        context = c.name;
        k::Sector s(c.n, c.masks, c.counts);
        s.build();
        std::vector<Complex> sector_state(s.size()), full(size_t(1) << n), full_out(full.size());
        for (uint64_t i = 0; i < s.size(); ++i) {
            sector_state[i] = Complex(normal(rng), normal(rng));
            full[s.states()[i]] = sector_state[i];
        }
        CHECK(k::apply<Complex>(n, constant, g, g.coeffs.data(), full.data(), full_out.data(), 1, 1) == k::Status::ok);
        const k::SectorMoves moves = k::sector_moves(s, g);
        CHECK(moves.usable);
        CHECK(!k::sector_moves(s, g, 10).usable);  // over its size limit: the caller ranks instead
        for (const k::SectorMoves* through : {static_cast<const k::SectorMoves*>(nullptr), &moves})
            for (unsigned threads : {1u, 3u}) {
                std::vector<Complex> out(s.size());
                k::sector_apply<Complex>(s, constant, g, g.coeffs.data(), sector_state.data(), out.data(), threads,
                                         through ? *through : k::SectorMoves{});
                double err = 0.0;
                for (uint64_t i = 0; i < s.size(); ++i) err = std::max(err, std::abs(out[i] - full_out[s.states()[i]]));
                CHECK(err < 1e-12);
            }
        uint64_t where = 99;
        CHECK(k::sector_leak(s, g, g.coeffs.data(), where, 2) == 0.0);
        CHECK(where == 99);

        // One hop between an up and a down orbital breaks the spin sectors but not the number one.
        std::vector<k::PauliTerm> mixed = terms;
        mixed.push_back({bit(0) | bit(1), 0, 0.5});
        mixed.push_back({bit(0) | bit(1), bit(0) | bit(1), 0.5});
        const k::GroupedTerms gm = k::group_by_x_mask(mixed);
        // Both ways of finding partners drop the same entries, those that leave the sector.
        std::vector<Complex> ranked(s.size()), moved(s.size());
        k::sector_apply<Complex>(s, constant, gm, gm.coeffs.data(), sector_state.data(), ranked.data(), 2);
        k::sector_apply<Complex>(s, constant, gm, gm.coeffs.data(), sector_state.data(), moved.data(), 2,
                                 k::sector_moves(s, gm));
        CHECK(ranked == moved);
        const double leak = k::sector_leak(s, gm, gm.coeffs.data(), where, 2);
        if (c.masks.size() == 1) {
            CHECK(leak == 0.0);
        } else {
            CHECK(std::abs(leak - 1.0) < 1e-12);  // (XX + YY) / 2 moves a 1 with amplitude 1
            CHECK(s.contains(where) && !s.contains(where ^ (bit(0) | bit(1))));
        }
        // A lone X leaves every sector.
        std::vector<k::PauliTerm> flip = terms;
        flip.push_back({bit(3), 0, 0.75});
        const k::GroupedTerms gf = k::group_by_x_mask(flip);
        CHECK(std::abs(k::sector_leak(s, gf, gf.coeffs.data(), where, 1) - 0.75) < 1e-12);
    }
}

}  // namespace

int main() {
    test_indexing();
    test_apply_and_leak();
    std::printf("sector kernels: %d checks passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
