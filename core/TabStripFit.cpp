#include "TabStripFit.h"

#include <algorithm>

namespace {
int shrunk(const TabStripFit::Tab &tab, int cap)
{
    return std::max(tab.floor, std::min(tab.natural, cap));
}

int total(const QList<TabStripFit::Tab> &tabs, int cap)
{
    int sum = 0;
    for (const TabStripFit::Tab &tab : tabs)
        sum += shrunk(tab, cap);
    return sum;
}
}

QList<int> TabStripFit::widths(const QList<Tab> &tabs, int available)
{
    int widest = 0;
    for (const Tab &tab : tabs)
        widest = std::max(widest, tab.natural);
    // The cap is the one width that every tab wider than it is cut to: the largest cap
    // whose total still fits, found by halving, since the total only grows with the cap.
    int cap = widest;
    if (total(tabs, widest) > available) {
        int low = 0;
        int high = widest;
        while (low < high) {
            const int middle = (low + high + 1) / 2;
            if (total(tabs, middle) <= available)
                low = middle;
            else
                high = middle - 1;
        }
        cap = low;
    }
    QList<int> result;
    result.reserve(tabs.size());
    for (const Tab &tab : tabs)
        result << shrunk(tab, cap);
    return result;
}
