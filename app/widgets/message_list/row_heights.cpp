/*
 * No node stores its row number: a descent from the root derives it from subtree sizes, and
 * offsets come from the subtree sums in the same way. Inserts and removals cut the tree with
 * split() and rejoin it with merge(), and both call pull() on each node they relink so that sizes
 * and sums stay right. Pseudo-random priorities, higher ones nearer the root, keep the expected
 * depth logarithmic. Removed nodes go on a free list that makeNode() uses before it grows the
 * array.
 */
#include "widgets/message_list/row_heights.h"

#include <algorithm>

void RowHeights::clear()
{
    m_nodes.clear();
    // These indexes point into the array just emptied, so they must go with it.
    m_free.clear();
    m_root = kNone;
}

void RowHeights::assign(std::span<const int> heights)
{
    clear();
    m_nodes.reserve(heights.size());
    m_root = build(heights);
}

void RowHeights::insert(int row, std::span<const int> heights)
{
    if (heights.empty())
        return;
    row = std::clamp(row, 0, count());
    const int block = build(heights);
    int first = kNone;
    int rest = kNone;
    // Inserting at 1 into A B C leaves A in first and B C in rest; the merges then give A, the
    // block, B C.
    split(m_root, row, first, rest);
    m_root = merge(merge(first, block), rest);
}

void RowHeights::remove(int first, int n)
{
    first = std::clamp(first, 0, count());
    // The limit for n depends on first, so first is clamped before it: with 5 rows, remove(3, 10)
    // takes rows 3 and 4.
    n = std::clamp(n, 0, count() - first);
    if (n == 0)
        return;
    int before = kNone;
    int rest = kNone;
    split(m_root, first, before, rest);
    int gone = kNone;
    int after = kNone;
    split(rest, n, gone, after);
    release(gone);
    m_root = merge(before, after);
}

void RowHeights::set(int row, int height)
{
    if (row < 0 || row >= count())
        return;
    const int delta = height - heightOf(row);
    if (delta == 0)
        return;
    int node = m_root;
    int k = row;
    while (node != kNone) {
        Node& n = m_nodes[node];
        // Each node on the path has the row in its subtree, so the sums can be corrected on the
        // way down. The range check above ensures that the descent ends at the row and no sum is
        // changed in vain.
        n.sum += delta;
        const int leftSize = sizeOf(n.left);
        if (k < leftSize) {
            node = n.left;
        } else if (k == leftSize) {
            n.height = height;
            return;
        } else {
            k -= leftSize + 1;
            node = n.right;
        }
    }
}

int RowHeights::heightOf(int row) const
{
    int node = m_root;
    int k = row;
    while (node != kNone) {
        const Node& n = m_nodes[node];
        const int leftSize = sizeOf(n.left);
        if (k < leftSize) {
            node = n.left;
        } else if (k == leftSize) {
            return n.height;
        } else {
            // Passes over the left subtree and this node: position 5 with 3 rows on the left
            // becomes position 1 in the right subtree.
            k -= leftSize + 1;
            node = n.right;
        }
    }
    return 0;
}

int RowHeights::top(int row) const
{
    int node = m_root;
    // count() is allowed: no node has that position, so the descent keeps to the right and adds up
    // all the heights.
    int k = std::clamp(row, 0, count());
    int above = 0;
    while (node != kNone) {
        const Node& n = m_nodes[node];
        const int leftSize = sizeOf(n.left);
        if (k < leftSize) {
            node = n.left;
            continue;
        }
        above += sumOf(n.left);
        if (k == leftSize)
            return above;
        above += n.height;
        k -= leftSize + 1;
        node = n.right;
    }
    return above;
}

int RowHeights::rowAt(int offset) const
{
    if (offset < 0)
        return 0;
    if (offset >= total())
        return count();
    int node = m_root;
    int row = 0;
    while (node != kNone) {
        const Node& n = m_nodes[node];
        const int leftSum = sumOf(n.left);
        // A row of height 0 holds no offset and is stepped over: with heights 10, 0, 20, offset 10
        // gives row 2.
        if (offset < leftSum) {
            node = n.left;
        } else if (offset < leftSum + n.height) {
            return row + sizeOf(n.left);
        } else {
            offset -= leftSum + n.height;
            row += sizeOf(n.left) + 1;
            node = n.right;
        }
    }
    return row;
}

// Reads the children's stored totals, so they must be up to date first; callers work from the
// bottom up.
void RowHeights::pull(int node)
{
    Node& n = m_nodes[node];
    n.size = 1 + sizeOf(n.left) + sizeOf(n.right);
    n.sum = n.height + sumOf(n.left) + sumOf(n.right);
}

// The seed must not be zero, since xorshift would then give zero for good. clear() leaves it as it
// stands.
std::uint32_t RowHeights::nextPriority()
{
    // xorshift: cheap, and the same shapes on every run.
    m_seed ^= m_seed << 13;
    m_seed ^= m_seed >> 17;
    m_seed ^= m_seed << 5;
    return m_seed;
}

int RowHeights::makeNode(int height)
{
    Node node;
    node.height = height;
    node.sum = height;
    node.priority = nextPriority();
    if (!m_free.empty()) {
        const int index = m_free.back();
        m_free.pop_back();
        m_nodes[index] = node;
        return index;
    }
    // This may move the array, so a Node reference must not be held across a call to makeNode();
    // indexes stay good.
    m_nodes.push_back(node);
    return static_cast<int>(m_nodes.size() - 1);
}

// The rows go in left to right along the right edge of the tree: a node
// of higher priority than the edge's lowest part takes that part as its
// left subtree. Each node is pushed and popped once.
int RowHeights::build(std::span<const int> heights)
{
    std::vector<int> edge;
    for (const int height : heights) {
        const int node = makeNode(height);
        int lower = kNone;
        while (!edge.empty() && m_nodes[edge.back()].priority < m_nodes[node].priority) {
            // Popped nodes get no more children, and the deepest comes off first, so each can be
            // totalled now. With priorities 5, 2, 7 the third node pops 2, then 5, and takes 5 as
            // its left child.
            lower = edge.back();
            edge.pop_back();
            pull(lower);
        }
        m_nodes[node].left = lower;
        if (!edge.empty())
            m_nodes[edge.back()].right = node;
        edge.push_back(node);
    }
    // Each node left on the edge is the parent of the one after it, hence the totals from the
    // back.
    for (auto it = edge.rbegin(); it != edge.rend(); ++it)
        pull(*it);
    return edge.empty() ? kNone : edge.front();
}

void RowHeights::split(int node, int k, int& first, int& rest)
{
    if (node == kNone) {
        first = rest = kNone;
        return;
    }
    // With k or more rows on the left, this node belongs to the rest along with its right subtree,
    // and the cut lies somewhere in the left one.
    if (sizeOf(m_nodes[node].left) >= k) {
        int left = kNone;
        split(m_nodes[node].left, k, first, left);
        m_nodes[node].left = left;
        rest = node;
    } else {
        int right = kNone;
        split(m_nodes[node].right, k - sizeOf(m_nodes[node].left) - 1, right, rest);
        m_nodes[node].right = right;
        first = node;
    }
    pull(node);
}

// Each row of first must stand before those of rest: only priorities are compared here, not
// positions.
int RowHeights::merge(int first, int rest)
{
    if (first == kNone)
        return rest;
    if (rest == kNone)
        return first;
    if (m_nodes[first].priority > m_nodes[rest].priority) {
        const int right = merge(m_nodes[first].right, rest);
        m_nodes[first].right = right;
        pull(first);
        return first;
    }
    const int left = merge(first, m_nodes[rest].left);
    m_nodes[rest].left = left;
    pull(rest);
    return rest;
}

// Takes a subtree already cut off from the root, since makeNode() may hand out its slots at once.
void RowHeights::release(int node)
{
    std::vector<int> pending;
    if (node != kNone)
        pending.push_back(node);
    while (!pending.empty()) {
        const int next = pending.back();
        pending.pop_back();
        const Node& n = m_nodes[next];
        if (n.left != kNone)
            pending.push_back(n.left);
        if (n.right != kNone)
            pending.push_back(n.right);
        m_free.push_back(next);
    }
}
