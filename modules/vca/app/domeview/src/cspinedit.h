/*
 * cspinedit.h - TCSpinEdit, the window's numeric spin edit.
 *
 * A QSpinBox with the rules the window relies on:
 *  - SetValue clamps to [MinValue, MaxValue] when the two differ; a spin edit whose minimum
 *    and maximum are both 0 is unbounded (any 32-bit value);
 *  - Value() reads the text: text that is not an integer is replaced by the minimum, which
 *    is returned; a bounded spin edit never returns a value outside its range;
 *  - every change of the text raises OnChange (also when the program sets the value).
 * OnChange is a plain callable, so a caller can detach it while it sets a value and attach
 * it again afterwards.
 */
#ifndef DOMEVIEW_CSPINEDIT_H
#define DOMEVIEW_CSPINEDIT_H

#include <QSpinBox>

#include <functional>

class TCSpinEdit : public QSpinBox {
    Q_OBJECT
    Q_PROPERTY(int minValue READ MinValue WRITE setMinValue)
    Q_PROPERTY(int maxValue READ MaxValue WRITE setMaxValue)
    Q_PROPERTY(int spinValue READ Value WRITE setSpinValue)
public:
    explicit TCSpinEdit(QWidget* pParent = nullptr);

    int Value();
    void SetValue(int iValue);
    void setSpinValue(int iValue) { SetValue(iValue); }
    int MinValue() const { return m_iMinValue; }
    int MaxValue() const { return m_iMaxValue; }
    void setMinValue(int iValue);
    void setMaxValue(int iValue);
    bool Unbounded() const { return m_iMinValue == m_iMaxValue && m_iMinValue == 0; }

    std::function<void(QObject* pSender)> OnChange;

private:
    void ApplyRange();
    int Clamp(int iValue) const;

    int m_iMinValue = 0;
    int m_iMaxValue = 0;
};

#endif
