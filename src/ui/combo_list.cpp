/*
 * Keeps a combo box sorted on insertion and searches it by prefix, wrapping round from a start
 * entry; both ignore case.
 */
#include "ui/combo_list.h"

#include <QComboBox>

namespace tarvik {

int insertSorted(QComboBox& list, const QString& text) {
    int index = list.count();
    // Walks back from the end past entries that sort after text, so equal entries stay ahead: [a,
    // c] with "B" gives 1.
    while (index > 0 && QString::compare(list.itemText(index - 1), text, Qt::CaseInsensitive) > 0) {
        --index;
    }
    list.insertItem(index, text);
    return index;
}

int findStringPrefix(const QComboBox& list, const QString& text, int start) {
    const int count = list.count();
    if (count == 0) {
        return -1;
    }
    // A start outside the list searches the whole list from its first entry.
    const int first = start >= 0 && start < count ? start + 1 : 0;
    for (int step = 0; step < count; ++step) {
        // With start 1 in three entries, this checks 2, then 0, then 1.
        const int index = (first + step) % count;
        if (list.itemText(index).startsWith(text, Qt::CaseInsensitive)) {
            return index;
        }
    }
    return -1;
}

}  // namespace tarvik
