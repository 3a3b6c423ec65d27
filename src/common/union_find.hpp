#pragma once
/// Disjoint-set forest over region indices 0 .. R-1 with path compression and
/// union by rank. Region growing instantiates it with 64-bit indices, region
/// merging with signed 32-bit ones (fewer than 2^31 regions).

#include <cstddef>
#include <numeric>
#include <vector>

namespace planekit {

template <class Index>
struct RegionUnionFind {
    std::vector<Index> parent;
    std::vector<Index> rank;

    explicit RegionUnionFind(std::size_t count) : parent(count), rank(count, Index{0}) {
        std::iota(parent.begin(), parent.end(), Index{0});
    }
};

/// Root of x's class; every entry on the path, x included, is re-pointed at the
/// root. Iterative, so a long path cannot exhaust the stack; the roots it
/// returns and the links it leaves are those of the recursive definition.
template <class Index>
Index find_region_root(RegionUnionFind<Index>& uf, Index x) {
    Index root = x;
    while (uf.parent[static_cast<std::size_t>(root)] != root) {
        root = uf.parent[static_cast<std::size_t>(root)];
    }
    while (uf.parent[static_cast<std::size_t>(x)] != root) {
        const Index next = uf.parent[static_cast<std::size_t>(x)];
        uf.parent[static_cast<std::size_t>(x)] = root;
        x = next;
    }
    return root;
}

/// Unites the classes of a and b. The root of lower rank goes under the other;
/// on equal ranks b's root goes under a's root, whose rank grows by one.
template <class Index>
void unite_regions(RegionUnionFind<Index>& uf, Index a, Index b) {
    Index ra = find_region_root(uf, a);
    Index rb = find_region_root(uf, b);
    if (ra == rb) return;
    const auto ia = static_cast<std::size_t>(ra);
    const auto ib = static_cast<std::size_t>(rb);
    if (uf.rank[ia] < uf.rank[ib]) {
        uf.parent[ia] = rb;
    } else if (uf.rank[ia] > uf.rank[ib]) {
        uf.parent[ib] = ra;
    } else {
        uf.parent[ib] = ra;
        uf.rank[ia] += 1;
    }
}

}  // namespace planekit
