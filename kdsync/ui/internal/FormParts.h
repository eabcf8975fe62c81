#pragma once

#include <QFont>
#include <QLabel>
#include <QRect>
#include <QString>

// Pieces shared by the dialogs whose forms place their widgets at fixed positions.
namespace kdform {

// A label named |name| with |text| at |geometry|.
inline QLabel* label(QWidget* parent, const char* name, const QString& text, const QRect& geometry) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(QLatin1String(name));
    l->setGeometry(geometry);
    return l;
}

// The fixed places are made for 12-pixel text; the desktop's default may be larger.
inline void useFormFont(QWidget* form) {
    QFont text = form->font();
    text.setPixelSize(12);
    form->setFont(text);
}

}  // namespace kdform
