/*
 * cspinedit.cpp - TCSpinEdit: clamping, the unbounded case, text reading and the change
 * event of the window's spin edits (see cspinedit.h).
 */
#include "cspinedit.h"

#include <QLineEdit>

#include <climits>

TCSpinEdit::TCSpinEdit(QWidget* pParent) : QSpinBox(pParent) {
    ApplyRange();
    connect(this, &QSpinBox::textChanged, this, [this](const QString&) {
        if (OnChange) OnChange(this);
    });
}

void TCSpinEdit::ApplyRange() {
    // Both limits 0: unbounded. Equal non-zero limits pin the value (nothing to clamp
    // against, so the box still shows what it is given).
    if (m_iMinValue == m_iMaxValue)
        setRange(INT_MIN, INT_MAX);
    else
        setRange(std::min(m_iMinValue, m_iMaxValue), std::max(m_iMinValue, m_iMaxValue));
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
