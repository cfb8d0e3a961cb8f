// The running sum of row heights the message list lays its rows out by,
// checked against a plain array summed row by row after every step.

#include "widgets/message_list/row_heights.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <vector>

namespace {

// Every question the view asks, answered by summing the plain array.
void expectSameLayout(const RowHeights& heights, const std::vector<int>& plain)
{
    ASSERT_EQ(heights.count(), static_cast<int>(plain.size()));
    int above = 0;
    for (int row = 0; row < static_cast<int>(plain.size()); ++row) {
        ASSERT_EQ(heights.top(row), above) << "row " << row;
        ASSERT_EQ(heights.heightOf(row), plain[row]) << "row " << row;
        if (plain[row] > 0) {
            // A row owns the offsets from its top up to, but not including, its bottom. With
            // heights {5, 0, 7}, offsets 0 to 4 give row 0 and 5 to 11 give row 2; a row of zero
            // height owns none, so it is not asked for here.
            ASSERT_EQ(heights.rowAt(above), row);
            ASSERT_EQ(heights.rowAt(above + plain[row] - 1), row);
        }
        above += plain[row];
    }
    EXPECT_EQ(heights.total(), above);
    EXPECT_EQ(heights.top(heights.count()), above);
    // The offset at the very end gives count(), one past the last row, and one above the list is
    // held at row 0.
    EXPECT_EQ(heights.rowAt(above), heights.count());
    EXPECT_EQ(heights.rowAt(-5), 0);
}

TEST(RowHeights, EmptyHasNoRowsAndNoHeight)
{
    RowHeights heights;
    EXPECT_TRUE(heights.isEmpty());
    EXPECT_EQ(heights.total(), 0);
    EXPECT_EQ(heights.rowAt(0), 0);
    EXPECT_EQ(heights.top(0), 0);
    // Removing or setting rows that are not there must be ignored, leaving the count at 0.
    heights.remove(0, 3);
    heights.set(0, 10);
    EXPECT_EQ(heights.count(), 0);
}

TEST(RowHeights, PagesAtTheTopArrivalsAtTheBottomAndCorrections)
{
    RowHeights heights;
    std::vector<int> plain;
    const auto insert = [&](int at, std::vector<int> rows) {
        heights.insert(at, rows);
        plain.insert(plain.begin() + at, rows.begin(), rows.end());
    };
    std::vector<int> page(100);
    // Heights 20 to 119 are all different, so a row that lands in the wrong place shows up in the
    // heights or tops.
    std::iota(page.begin(), page.end(), 20);
    insert(0, page);
    expectSameLayout(heights, plain);
    for (int i = 0; i < 30; ++i)
        insert(static_cast<int>(plain.size()), {40 + i});
    // The same page goes in above the 130 rows already held, so each of their tops must move down
    // by its sum, 6950.
    insert(0, page);
    expectSameLayout(heights, plain);
    // A late row between held ones, and measured rows.
    insert(150, {77});
    heights.set(0, 300);
    plain[0] = 300;
    heights.set(static_cast<int>(plain.size()) - 1, 1);
    plain.back() = 1;
    expectSameLayout(heights, plain);
    // Rows that left, from the middle and the top.
    heights.remove(10, 5);
    // remove() takes a first row and a number of rows, erase() an end that is not included: both
    // drop rows 10 to 14.
    plain.erase(plain.begin() + 10, plain.begin() + 15);
    heights.remove(0, 1);
    plain.erase(plain.begin());
    expectSameLayout(heights, plain);
    heights.assign(std::vector<int>{5, 0, 7});
    expectSameLayout(heights, {5, 0, 7});
    // Offset 5 is the top of both the empty row 1 and row 2; the row that has height is the
    // answer.
    EXPECT_EQ(heights.rowAt(5), 2);
}

// Long random runs of every operation, several seeds.
class RowHeightsRandomTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(RowHeightsRandomTest, MatchesAPlainSumAfterEveryStep)
{
    // The seed fixes the whole run, so a failing step comes back on the next run.
    std::mt19937 random(GetParam());
    const auto below = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    RowHeights heights;
    std::vector<int> plain;
    for (int step = 0; step < 400; ++step) {
        const int size = static_cast<int>(plain.size());
        switch (below(5)) {
        case 0:
        case 1: {
            std::vector<int> rows(static_cast<std::size_t>(1 + below(40)));
            for (int& h : rows)
                h = below(200);
            // The place may equal the size, which appends.
            const int at = below(size + 1);
            heights.insert(at, rows);
            plain.insert(plain.begin() + at, rows.begin(), rows.end());
            break;
        }
        case 2:
            if (size > 0) {
                const int first = below(size);
                // At least one row goes and the range stays inside the list: with 12 rows and
                // first at 9, n is 1 to 3.
                const int n = 1 + below(std::min(10, size - first));
                heights.remove(first, n);
                plain.erase(plain.begin() + first, plain.begin() + first + n);
            }
            break;
        default:
            if (size > 0) {
                const int row = below(size);
                plain[row] = below(300);
                heights.set(row, plain[row]);
            }
            break;
        }
        // An ASSERT inside the helper only leaves the helper; this wrapper ends the test at the
        // first step that differs.
        ASSERT_NO_FATAL_FAILURE(expectSameLayout(heights, plain)) << "step " << step;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RowHeightsRandomTest, ::testing::Values(1u, 7u, 42u, 2026u));

} // namespace
