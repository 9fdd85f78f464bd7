/*
 * cspinedit.cpp - TCSpinEdit: clamping, the unbounded case, text reading and the change
 * event of the window's spin edits (see cspinedit.h).
 */
#include "cspinedit.h"

#include <QLineEdit>

#include <algorithm>
#include <climits>
#include <cstdint>

TCSpinEdit::TCSpinEdit(QWidget* pParent) : QSpinBox(pParent) {
    setKeyboardTracking(false);
    ApplyRange();
    connect(this, &QSpinBox::valueChanged, this, [this](int) { emit changed(); });
}

void TCSpinEdit::ApplyRange() {
    // The box itself accepts every whole number, so that typing never loses a digit; the
    // described range is applied by Clamp when the value is read or set.
    setRange(INT_MIN, INT_MAX);
}

void TCSpinEdit::setMinValue(int iValue) {
    m_iMinValue = iValue;
    ApplyRange();
}

void TCSpinEdit::setMaxValue(int iValue) {
    m_iMaxValue = iValue;
    ApplyRange();
}

int TCSpinEdit::Clamp(int iValue) const {
    if (m_iMinValue == m_iMaxValue) return iValue;
    if (iValue < m_iMinValue) return m_iMinValue;
    if (iValue > m_iMaxValue) return m_iMaxValue;
    return iValue;
}

void TCSpinEdit::SetValue(int iValue) { setValue(Clamp(iValue)); }

void TCSpinEdit::stepBy(int iSteps) {
    // The arrows stay within the range.
    const int64_t v = static_cast<int64_t>(Value()) + iSteps;
    SetValue(static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)));
}

int TCSpinEdit::Value() {
    bool bOk = false;
    const QString sText = lineEdit()->text().trimmed();
    const int iValue = sText.toInt(&bOk, 10);
    if (!bOk) {
        setValue(m_iMinValue);
        lineEdit()->setText(QString::number(m_iMinValue));
        return m_iMinValue;
    }
    return Clamp(iValue);
}
