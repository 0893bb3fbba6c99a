#pragma once

#include <QHash>
#include <QIcon>
#include <QWidget>

#include "dialog/dialog_template.h"
#include "ui/dialog_units.h"

namespace tarvik {

// Gives `dialog` the template's font and fixed client size and creates its controls, each at its
// place converted from dialog units with that font. Answers the controls that have an id, by id;
// the others are found by their object name.
QHash<int, QWidget*> createControls(QWidget& dialog, const DialogTemplate& dialogTemplate, Language language,
                                    const QIcon& icon);

}  // namespace tarvik
