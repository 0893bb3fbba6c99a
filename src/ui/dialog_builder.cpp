#include "ui/dialog_builder.h"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

namespace tarvik {
namespace {

constexpr int kIconPixels = 32;

QWidget* createControl(QWidget& dialog, const ControlTemplate& control, Language language, const QIcon& icon) {
    const QString text = QString::fromUtf8(control.text(language));
    switch (control.kind) {
    case ControlKind::DropDownList:
        return new QComboBox(&dialog);
    case ControlKind::PushButton:
    case ControlKind::DefaultPushButton: {
        auto* button = new QPushButton(text, &dialog);
        // Only a dialog's declared default button answers Enter; otherwise Qt would make the first
        // button the default, and Enter typed anywhere would press it.
        const bool isDefault = control.kind == ControlKind::DefaultPushButton;
        button->setAutoDefault(isDefault);
        button->setDefault(isDefault);
        return button;
    }
    case ControlKind::CheckBox:
        return new QCheckBox(text, &dialog);
    case ControlKind::ProgressBar: {
        auto* bar = new QProgressBar(&dialog);
        bar->setRange(0, 100);
        bar->setValue(0);
        bar->setTextVisible(false);
        return bar;
    }
    case ControlKind::Edit:
    case ControlKind::ReadOnlyEdit:
    case ControlKind::PasswordEdit: {
        auto* edit = new QLineEdit(&dialog);
        edit->setReadOnly(control.kind == ControlKind::ReadOnlyEdit);
        if (control.kind == ControlKind::PasswordEdit) {
            edit->setEchoMode(QLineEdit::Password);
        }
        return edit;
    }
    case ControlKind::StaticText: {
        auto* label = new QLabel(text, &dialog);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        label->setTextFormat(Qt::PlainText);
        return label;
    }
    case ControlKind::GroupBox:
        return new QGroupBox(text, &dialog);
    case ControlKind::Icon: {
        auto* label = new QLabel(&dialog);
        label->setPixmap(icon.pixmap(kIconPixels, kIconPixels));
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        return label;
    }
    }
    return nullptr;
}

}  // namespace

QHash<int, QWidget*> createControls(QWidget& dialog, const DialogTemplate& dialogTemplate, Language language,
                                    const QIcon& icon) {
    dialog.setFont(dialogFont(dialogTemplate.pointSize));
    const DialogBaseUnits units = dialogBaseUnits(dialog.font());
    dialog.setFixedSize(toPixels({0, 0, dialogTemplate.width, dialogTemplate.height}, units).size());

    QHash<int, QWidget*> byId;
    for (const ControlTemplate& control : dialogTemplate.controls) {
        QWidget* widget = createControl(dialog, control, language, icon);
        widget->setObjectName(QString::fromStdString(control.objectName()));
        QRect place = toPixels(control.rect(language), units);
        if (control.kind == ControlKind::DropDownList) {
            // A drop-down list's template height is that of its open list; the closed control
            // is as tall as its font needs.
            place.setHeight(widget->sizeHint().height());
        } else if (control.kind == ControlKind::StaticText) {
            // The templates were drawn for a font a little narrower than the ones here; a label
            // grows to the right rather than cut off its last letter.
            place.setWidth(std::max(place.width(), widget->sizeHint().width()));
        }
        widget->setGeometry(place);
        widget->setVisible(control.visible);
        if (control.id != control_id::kNone) {
            byId.insert(control.id, widget);
        }
    }
    return byId;
}

}  // namespace tarvik
