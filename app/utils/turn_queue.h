#pragma once

#include "utils/completion_signal.h"

#include <QList>

#include <deque>
#include <memory>
#include <utility>

// Work that arrives item by item and is handled a batch at a time, one batch
// after another: an item joins the newest batch that is not yet full, and
// whoever added it awaits that batch's signal. Holding the items, not a
// running chain of stages per item, is what keeps a burst light.
template <class Item>
class TurnQueue {
public:
    struct Turn {
        QList<Item> items;
        std::shared_ptr<CompletionSignal> done = std::make_shared<CompletionSignal>();
    };

    explicit TurnQueue(int batchSize) : m_batchSize(batchSize) {}
    TurnQueue(const TurnQueue&) = delete;
    TurnQueue& operator=(const TurnQueue&) = delete;
    // Whoever still awaits a batch goes on.
    ~TurnQueue() { releaseAll(); }

    // The signal of the batch the item joined.
    std::shared_ptr<CompletionSignal> add(Item item)
    {
        if (m_turns.empty() || m_turns.back().items.size() >= m_batchSize)
            m_turns.emplace_back();
        m_turns.back().items.append(std::move(item));
        return m_turns.back().done;
    }

    bool empty() const { return m_turns.empty(); }

    // The oldest batch; items added from now on form later ones.
    Turn takeNext()
    {
        Turn turn = std::move(m_turns.front());
        m_turns.pop_front();
        return turn;
    }

    // Completes every waiting batch without handling it.
    void releaseAll()
    {
        std::deque<Turn> waiting;
        waiting.swap(m_turns);
        for (Turn& turn : waiting)
            turn.done->complete();
    }

    // Whether a loop is taking batches now (set and cleared by that loop).
    bool running = false;

private:
    int m_batchSize;
    std::deque<Turn> m_turns;
};
