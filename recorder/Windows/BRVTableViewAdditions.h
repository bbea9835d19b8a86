#pragma once

// Reloads of item views that keep what the user had selected.

#include <functional>

class QAbstractItemView;

namespace brivaro {

// Remembers the view's selected rows and columns (by number), runs `reload`
// (which resets or refills the view's model), then selects the same columns
// and then the same rows that still exist, replacing whatever selection the
// reload left.
void reloadDataPreservingSelection(QAbstractItemView& view, const std::function<void()>& reload);

}  // namespace brivaro
