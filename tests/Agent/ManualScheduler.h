#pragma once
// A clock for timer-driven code under test: work scheduled through it runs only when the
// test advances the clock past its due time, in due order.

#include "Agent/Terminal/PTYStreamAnalyzer.h"

#include <algorithm>
#include <memory>
#include <vector>

class ManualScheduler
{
public:
    PTYStreamAnalyzer::Scheduler scheduler()
    {
        return [this](double seconds, std::function<void()> work) -> PTYStreamAnalyzer::Cancel {
            auto item = std::make_shared<Item>(Item{m_now + seconds, m_sequence++, std::move(work)});
            m_items.push_back(item);
            return [weak = std::weak_ptr<Item>(item)] {
                if (const auto i = weak.lock())
                    i->cancelled = true;
            };
        };
    }

    double now() const { return m_now; }

    // Runs every live item due up to now + seconds, earliest first.
    void advance(double seconds)
    {
        const double target = m_now + seconds;
        for (;;) {
            std::shared_ptr<Item> next;
            for (const auto &item : m_items) {
                if (item->cancelled || item->due > target + 1e-9)
                    continue;
                if (!next || item->due < next->due || (item->due == next->due && item->sequence < next->sequence))
                    next = item;
            }
            if (!next)
                break;
            next->cancelled = true;
            m_now = std::max(m_now, next->due);
            next->work();
        }
        m_now = target;
        std::erase_if(m_items, [](const auto &item) { return item->cancelled; });
    }

    int pending() const
    {
        return int(std::count_if(m_items.begin(), m_items.end(), [](const auto &i) { return !i->cancelled; }));
    }

private:
    struct Item
    {
        double due;
        quint64 sequence;
        std::function<void()> work;
        bool cancelled = false;
    };
    double m_now = 0;
    quint64 m_sequence = 0;
    std::vector<std::shared_ptr<Item>> m_items;
};
