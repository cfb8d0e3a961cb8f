#pragma once

#include <cstdint>
#include <span>
#include <vector>

// The heights of a list's rows in order, with their running sum: where a
// row starts, which row stands at a given offset, and the total. Rows can be
// inserted and removed anywhere and a height corrected, each in O(log n)
// (plus the rows inserted or removed), so a list of ten thousand rows lays
// out an arrival, a page landing at the top or a measured row as fast as a
// list of ten.
//
// Kept as a balanced search tree ordered by position (a treap whose keys are
// implicit): each node holds one row's height and the size and sum of its
// subtree. Nodes live in one array and refer to each other by index.
class RowHeights {
public:
    int count() const { return sizeOf(m_root); }
    int total() const { return sumOf(m_root); }
    bool isEmpty() const { return m_root == kNone; }

    // Every row at once.
    void assign(std::span<const int> heights);
    void clear();
    // The rows inserted before `row` (0 … count()).
    void insert(int row, std::span<const int> heights);
    void remove(int first, int count);
    void set(int row, int height);

    int heightOf(int row) const;
    // Where a row starts: the sum of the heights above it; top(count()) is
    // the total.
    int top(int row) const;
    // The row standing at an offset from the top: the first whose bottom is
    // below it. 0 for an offset above the first row, count() past the last.
    int rowAt(int offset) const;

private:
    static constexpr int kNone = -1;

    struct Node {
        int height = 0;
        int sum = 0;
        int size = 1;
        int left = kNone;
        int right = kNone;
        std::uint32_t priority = 0;
    };

    int sizeOf(int node) const { return node == kNone ? 0 : m_nodes[node].size; }
    int sumOf(int node) const { return node == kNone ? 0 : m_nodes[node].sum; }
    void pull(int node);
    int makeNode(int height);
    // A tree of the heights in order, built in one pass.
    int build(std::span<const int> heights);
    // Splits into the first `k` rows and the rest.
    void split(int node, int k, int& first, int& rest);
    int merge(int first, int rest);
    void release(int node);
    std::uint32_t nextPriority();

    std::vector<Node> m_nodes;
    std::vector<int> m_free;
    int m_root = kNone;
    std::uint32_t m_seed = 0x9e3779b9u;
};
