// tests/cpp/set_order_probe.cpp: prints the order of set(a) | set(b) that set_order.hpp predicts, for
// tests/test_set_order.py to compare with the running interpreter. Each input line is one case,
// "a0 a1 ... | b0 b1 ..."; each output line is the predicted order, or "refused". Where LeftOfUnion (the
// product's shortcut for a left set united with many) answers too, a different answer prints "differs".
#include "tolva/core/wrappers/observable/set_order.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

int main() {
    std::ios::sync_with_stdio(false);
    tolva::set_order::UnionOrder union_order;
    std::vector<int64_t> out;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::vector<int64_t> lists[2];
        std::istringstream words(line);
        std::string word;
        int side = 0;
        while (words >> word) {
            if (word == "|")
                side = 1;
            else
                lists[side].push_back(std::stoll(word));
        }
        if (!union_order(lists[0].data(), lists[0].size(), lists[1].data(), lists[1].size(), out)) {
            std::cout << "refused\n";
            continue;
        }
        tolva::set_order::SetTable a, b;
        tolva::set_order::LeftOfUnion left;
        int64_t shortcut[64];
        size_t count = 0;
        if (a.assign(lists[0].data(), lists[0].size()) && b.assign(lists[1].data(), lists[1].size()) &&
            left.prepare(a) && left.unite(b, shortcut, count) &&
            !(count == out.size() && std::equal(out.begin(), out.end(), shortcut))) {
            std::cout << "differs\n";
            continue;
        }
        for (size_t k = 0; k < out.size(); ++k) std::cout << (k ? " " : "") << out[k];
        std::cout << '\n';
    }
    return 0;
}
