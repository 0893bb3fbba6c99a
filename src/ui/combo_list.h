#pragma once

#include <QString>

class QComboBox;

namespace tarvik {

// A drop-down list that keeps itself sorted, as the port list does: `text` goes after every
// entry that does not sort after it, ignoring case. Answers its index.
int insertSorted(QComboBox& list, const QString& text);

// The list's own prefix search: the first entry whose text begins with `text`, ignoring case,
// looking at the entries after `start` to the end and then from the first entry round to `start`
// itself. -1 when none does.
int findStringPrefix(const QComboBox& list, const QString& text, int start);

}  // namespace tarvik
