// tests/cpp/test_set_order.cpp: set_order.hpp against orders printed by CPython 3.10-3.13 (all four
// agree on every case below), its refusals, and the reuse of one scratch object across sizes.
// `test_set_order bench` prints the time of one call for typical sizes.
#include "tolva/core/wrappers/observable/set_order.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace so = tolva::set_order;

namespace {

// A failed check is counted and printed but does not stop the run, so one run reports as many
// failures as it meets; main turns the failure count into the exit status.
int checks_failed = 0;
int checks_passed = 0;
std::string context;  // which case is running, printed with a failure

// Evaluates the condition once. The do/while (0) wrapper makes the expansion a single statement,
// so CHECK(x); can stand alone under an if or a for. A comma outside parentheses would split the
// macro argument, so a condition that names a two-argument template needs extra parentheses around
// it.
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

using Values = std::vector<int64_t>;

// The inputs are lists, not sets: their order and repeats are kept, because the order of insertion
// decides which of two colliding keys gets the home slot and can therefore change the expected
// result.
struct Case {
    const char* name;
    Values a, b;
    // Traced for {5, 5, 13} and {13, 21} with 8 slots: 5 takes slot 5 & 7 = 5 and its repeat
    // changes nothing; 13 also starts at 5 and moves to (5 * 5 + 1) & 7 = 2; 21 finds 5 and 2
    // taken and moves to (2 * 5 + 1) & 7 = 3. The perturbation is zero for values below 32.
    // Reading the slots upward gives 13, 21, 5, neither sorted nor in order of insertion.
    Values order;  // list(set(a) | set(b)), printed by the interpreter
};

// Each order was printed by CPython 3.10.13, 3.11.7, 3.12.1 and 3.13.0: one table for all four.
const std::vector<Case> python_cases = {
    {"one slot each", {8}, {1}, {8, 1}},
    {"both empty", {}, {}, {}},
    {"right empty", {3}, {}, {3}},
    {"left empty", {}, {9, 1}, {9, 1}},
    {"collision, linear probe", {1, 9}, {17}, {1, 9, 17}},
    {"one home slot at the table's end: perturbed jumps", {7, 15, 23, 31}, {39}, {7, 39, 23, 15, 31}},
    {"left resized at 5 keys, copy re-inserts", {40, 8, 16, 24, 32}, {0}, {32, 16, 0, 40, 8, 24}},
    {"empty left, right of 5: re-inserted into 16 slots", {}, {40, 8, 16, 24, 32}, {32, 16, 40, 8, 24}},
    {"empty left, right of 4: taken slot for slot", {}, {31, 23, 15, 7}, {7, 23, 15, 31}},
    {"same keys", {1, 2, 3}, {3, 2, 1}, {1, 2, 3}},
    {"duplicates inside a list", {5, 5, 13}, {13, 21}, {13, 21, 5}},
    {"left resized at 19 keys, gaps in the right", {0, 20, 40, 60, 80, 100, 120, 140, 160, 180, 200, 220, 240,
     260, 280, 300, 320, 340, 360, 380}, {1, 2, 3, 4, 5}, {0, 320, 1, 2, 260, 3, 4, 5, 200, 140, 80, 20, 340,
     280, 380, 220, 160, 100, 40, 360, 300, 240, 180, 120, 60}},
    {"(fill + other) * 5 == mask * 3 exactly: merge pre-resizes", {16, 33, 50, 67, 84}, {1, 18, 35, 52},
     {33, 1, 67, 35, 16, 50, 18, 84, 52}},
    {"the same keys in two sets: the merge still resizes", {16, 33, 50, 67, 84, 101}, {16, 33, 50, 67, 84, 101},
     {33, 67, 101, 16, 50, 84}},
    {"19 + 19 keys: merge pre-resizes", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18},
     {19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37}, {0, 1, 2, 3, 4, 5, 6, 7, 8,
     9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34,
     35, 36, 37}},
    {"100 + 60 keys, shared values", {0, 37, 74, 111, 148, 185, 222, 259, 296, 333, 370, 407, 444, 481, 518,
     555, 592, 629, 666, 703, 740, 777, 814, 851, 888, 925, 962, 999, 36, 73, 110, 147, 184, 221, 258, 295,
     332, 369, 406, 443, 480, 517, 554, 591, 628, 665, 702, 739, 776, 813, 850, 887, 924, 961, 998, 35, 72,
     109, 146, 183, 220, 257, 294, 331, 368, 405, 442, 479, 516, 553, 590, 627, 664, 701, 738, 775, 812, 849,
     886, 923, 960, 997, 34, 71, 108, 145, 182, 219, 256, 293, 330, 367, 404, 441, 478, 515, 552, 589, 626,
     663}, {0, 53, 106, 159, 212, 265, 318, 371, 424, 477, 530, 583, 636, 689, 742, 795, 848, 901, 954, 1007,
     1060, 1113, 1166, 1219, 1272, 1325, 1378, 1431, 1484, 1537, 1590, 1643, 1696, 1749, 1802, 1855, 1908,
     1961, 14, 67, 120, 173, 226, 279, 332, 385, 438, 491, 544, 597, 650, 703, 756, 809, 862, 915, 968, 1021,
     1074, 1127}, {0, 1537, 515, 516, 517, 518, 14, 530, 544, 34, 35, 36, 37, 1060, 552, 553, 554, 555, 1074,
     53, 1590, 67, 71, 72, 73, 74, 583, 589, 590, 591, 592, 597, 1113, 1127, 106, 1643, 108, 109, 110, 111,
     626, 627, 628, 629, 120, 636, 650, 1166, 145, 146, 147, 148, 663, 664, 665, 666, 159, 1696, 173, 689,
     182, 183, 184, 185, 701, 702, 703, 1219, 212, 1749, 219, 220, 221, 222, 738, 739, 740, 226, 742, 756,
     1272, 256, 257, 258, 259, 775, 776, 777, 265, 1802, 279, 795, 293, 294, 295, 296, 809, 812, 813, 814,
     1325, 318, 1855, 330, 331, 332, 333, 848, 849, 850, 851, 862, 1378, 367, 368, 369, 370, 371, 1908, 886,
     887, 888, 385, 901, 915, 404, 405, 406, 407, 1431, 923, 924, 925, 424, 1961, 438, 441, 442, 443, 444,
     954, 960, 961, 962, 968, 1484, 477, 478, 479, 480, 481, 997, 998, 999, 491, 1007, 1021}},
    {"values far above the table size", {1099511627776, 1103806595072, 1108101562368, 1112396529664,
     1116691496960, 1120986464256, 1125281431552, 1129576398848, 1133871366144, 1138166333440}, {8589934592,
     5}, {1099511627776, 1103806595072, 1116691496960, 1108101562368, 1112396529664, 1120986464256,
     1125281431552, 1129576398848, 1133871366144, 1138166333440, 8589934592, 5}},
    {"largest modelled value", {2305843009213693950, 0}, {1152921504606846976}, {0, 1152921504606846976,
     2305843009213693950}},
};

// Sends each case through three entry points: a new object, one object kept for the whole table,
// and the free function. The longest case stands before two short ones, so keys or a table size
// left in the shared object by a bigger call would show up as a wrong order. Keep some small cases
// after large ones when adding rows.
void test_python_orders() {
    so::UnionOrder shared;  // reused across all cases, in table order
    // Not cleared between calls, so each call has to replace the previous result instead of
    // appending to it.
    std::vector<int64_t> out;
    for (const Case& c : python_cases) {
        context = c.name;
        so::UnionOrder fresh;
        CHECK(fresh(c.a.data(), c.a.size(), c.b.data(), c.b.size(), out));
        CHECK(out == c.order);
        CHECK(shared(c.a.data(), c.a.size(), c.b.data(), c.b.size(), out));
        CHECK(out == c.order);
        CHECK(so::union_order(c.a.data(), c.a.size(), c.b.data(), c.b.size(), out));
        CHECK(out == c.order);
    }
}

// A refused value must give false and an empty output, whichever of the two lists holds it. One
// object serves all the refusals and then a valid call, so a refusal must also leave it usable.
void test_refusals() {
    // The modelled range starts at 0 and excludes max_value itself, while 2305843009213693950
    // (2^61 - 2) is accepted in the table of cases. CPython on 64-bit platforms hashes integers
    // modulo 2^61 - 1, so values from 0 up to that modulus are their own hash; negative ones are
    // not.
    const int64_t outside[] = {-1, so::max_value, std::numeric_limits<int64_t>::min(),
                               std::numeric_limits<int64_t>::max()};
    so::UnionOrder union_order;
    for (int64_t bad : outside) {
        context = "refused value " + std::to_string(bad);
        // The bad value comes second, so the refusal happens after a valid key has already been
        // taken in.
        const Values good = {1, 2, 3}, with_bad = {4, bad};
        // The 99 is a marker: the output can only be empty afterwards if the refusing call cleared
        // it.
        std::vector<int64_t> out = {99};
        CHECK(!union_order(with_bad.data(), with_bad.size(), good.data(), good.size(), out));
        CHECK(out.empty());
        // Set again because the first refusal emptied the vector, which would make the second
        // check pass without proof.
        out = {99};
        CHECK(!union_order(good.data(), good.size(), with_bad.data(), with_bad.size(), out));
        CHECK(out.empty());
    }
    // Null pointers with zero lengths are empty lists.
    context = "null empty lists";
    // An empty union and a refusal both leave the output empty; only the return value tells them
    // apart, so both are checked here.
    std::vector<int64_t> out = {99};
    CHECK(union_order(nullptr, 0, nullptr, 0, out));
    CHECK(out.empty());
}

/// One scratch object over calls of varied sizes gives what a fresh object gives, and every order holds
/// each value of the union once.
void test_reuse_and_union() {
    // The seed is fixed and the raw generator is reduced with %, without a library distribution,
    // so a trial number from a failure message leads back to the same lists.
    std::mt19937_64 rng(7);
    so::UnionOrder shared;
    std::vector<int64_t> got, want;
    for (int trial = 0; trial < 3000; ++trial) {
        // The range sets how often keys repeat: below 8, a list of up to 119 draws holds at most 8
        // distinct keys, while below 2^40 repeats are rare and the tables grow with the list. All
        // of these values lie in the modelled range, so the calls are expected to succeed.
        const int64_t range = std::vector<int64_t>{8, 64, 1000, int64_t(1) << 40}[rng() % 4];
        auto draw = [&](size_t n) {
            Values v;
            for (size_t k = 0; k < n; ++k) v.push_back(int64_t(rng() % uint64_t(range)));
            return v;  // duplicates allowed: set() drops them
        };
        const Values a = draw(rng() % 120), b = draw(rng() % 120);
        context = "trial " + std::to_string(trial);
        so::UnionOrder fresh;
        CHECK(fresh(a.data(), a.size(), b.data(), b.size(), want));
        CHECK(shared(a.data(), a.size(), b.data(), b.size(), got));
        CHECK(got == want);
        // Tables built once and copied, as a caller keeps one per list.
        so::SetTable ta, tb;
        CHECK(ta.assign(a.data(), a.size()) && tb.assign(b.data(), b.size()));
        // The union is taken from copies, so a SetTable copy has to carry whatever the order
        // depends on, not just the same keys.
        const std::vector<so::SetTable> copies = {ta, tb};
        shared(copies[0], copies[1], got);
        CHECK(got == want);
        std::set<int64_t> expected(a.begin(), a.end());
        expected.insert(b.begin(), b.end());
        // Comparing as sets ignores repeats, so the size check below is needed too: {1, 1, 2}
        // equals {1, 2} as a set but has 3 entries, not 2.
        CHECK(std::set<int64_t>(got.begin(), got.end()) == expected);
        CHECK(got.size() == expected.size());
    }
}

/// Best of five runs of `pass` (which makes `calls` calls), in nanoseconds per call.
template <class Pass>
double ns_per_call(size_t calls, Pass&& pass) {
    // Starts above any real duration so that the first run replaces it. The minimum is kept
    // because interruptions only make a run longer.
    double best = 1e300;
    for (int run = 0; run < 5; ++run) {
        const auto t0 = std::chrono::steady_clock::now();
        pass();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    // The caller must pass the number of calls that one pass really makes: 0.01 s for 100,000
    // calls gives 1e9 * 0.01 / 1e5 = 100 ns.
    return 1e9 * best / double(calls);
}

int bench() {
    std::mt19937_64 rng(11);
    so::UnionOrder union_order;
    std::vector<int64_t> out;
    // Sums the result sizes and is printed at the end, so the compiler cannot discard the timed
    // calls as having no effect.
    size_t sink = 0;
    std::printf("one union, reused scratch: from the two lists, and from two tables built beforehand\n");
    std::printf("lists of distinct values below 64 (qubits) or 1000, half of b shared with a, 1000 pairs\n");
    for (const int64_t qubits : {64, 1000})
    for (size_t n : {1, 2, 4, 8, 16, 30}) {
        std::vector<Values> as, bs;
        std::vector<so::SetTable> ta, tb;
        for (int k = 0; k < 1000; ++k) {
            Values pool(static_cast<size_t>(qubits));
            for (int64_t q = 0; q < qubits; ++q) pool[size_t(q)] = q;
            std::shuffle(pool.begin(), pool.end(), rng);
            Values a(pool.begin(), pool.begin() + long(n));
            // First n / 2 + 1 values that a does not have, then n / 2 taken from a. For n = 8 that
            // is 5 + 4 = 9 values, and for n = 1 it is a single new one. The size depends on n
            // alone, so bs[0] can stand for all pairs in the printout.
            Values b(pool.begin() + long(n), pool.begin() + long(n + n / 2 + 1));
            b.insert(b.end(), a.begin(), a.begin() + long(n / 2));
            // Without this the values shared with a would always be inserted last, and insertion
            // order affects how collisions fall.
            std::shuffle(b.begin(), b.end(), rng);
            as.push_back(a);
            bs.push_back(b);
            ta.emplace_back().assign(a.data(), a.size());
            tb.emplace_back().assign(b.data(), b.size());
        }
        const double lists = ns_per_call(100 * as.size(), [&] {
            for (int rep = 0; rep < 100; ++rep)
                for (size_t k = 0; k < as.size(); ++k) {
                    union_order(as[k].data(), as[k].size(), bs[k].data(), bs[k].size(), out);
                    sink += out.size();
                }
        });
        // Building ta and tb took place outside the timed part, so this figure covers the union
        // alone.
        const double tables = ns_per_call(100 * as.size(), [&] {
            for (int rep = 0; rep < 100; ++rep)
                for (size_t k = 0; k < as.size(); ++k) {
                    union_order(ta[k], tb[k], out);
                    sink += out.size();
                }
        });
        std::printf("  values < %-4lld |a|=%2zu |b|=%2zu  from lists %7.1f ns   from tables %7.1f ns\n",
                    (long long)qubits, n, bs[0].size(), lists, tables);
    }
    // A product of two 300-term sums: every pair of terms, each on 1 to 8 of 20 qubits (as
    // benchmarks/bench_observables.py draws them); each term's table built once.
    std::vector<Values> terms;
    // Terms 0 to 299 form one factor and 300 to 599 the other; the loops below pair each of the
    // first with each of the second, 90,000 unions per pass.
    std::vector<so::SetTable> term_tables;
    for (int k = 0; k < 600; ++k) {
        Values pool(20);
        for (int64_t q = 0; q < 20; ++q) pool[size_t(q)] = q;
        std::shuffle(pool.begin(), pool.end(), rng);
        terms.emplace_back(pool.begin(), pool.begin() + long(1 + rng() % 8));
        term_tables.emplace_back().assign(terms.back().data(), terms.back().size());
    }
    const double product_lists = ns_per_call(300 * 300, [&] {
        for (size_t i = 0; i < 300; ++i)
            for (size_t j = 300; j < 600; ++j) {
                union_order(terms[i].data(), terms[i].size(), terms[j].data(), terms[j].size(), out);
                sink += out.size();
            }
    });
    const double product_tables = ns_per_call(300 * 300, [&] {
        for (size_t i = 0; i < 300; ++i)
            for (size_t j = 300; j < 600; ++j) {
                union_order(term_tables[i], term_tables[j], out);
                sink += out.size();
            }
    });
    // The factor 9e4 is the 300 * 300 pairs and 1e-6 turns nanoseconds into milliseconds, so 100
    // ns per pair prints as 9 ms. It has to change together with the loop bounds.
    std::printf("300 x 300 term product, 1-8 of 20 qubits: from lists %.1f ns, from tables %.1f ns per pair; "
                "%.2f ms, %.2f ms per product\n",
                product_lists, product_tables, product_lists * 9e4 * 1e-6, product_tables * 9e4 * 1e-6);
    std::printf("(checksum %zu)\n", sink);
    return 0;
}

}  // namespace

// With the argument bench only the timings run, no check is made and the status is 0; otherwise
// the status is 1 as soon as one check has failed.
int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "bench") return bench();
    test_python_orders();
    test_refusals();
    test_reuse_and_union();
    std::printf("test_set_order: %d passed, %d failed\n", checks_passed, checks_failed);
    return checks_failed == 0 ? 0 : 1;
}
