/*
 * cspinedit.h - TCSpinEdit, the window's numeric spin edit.
 *
 * A QSpinBox with the rules the window relies on:
 *  - SetValue clamps to [MinValue, MaxValue] when the two differ; a spin edit whose minimum
 *    and maximum are both 0 is unbounded (any 32-bit value);
 *  - Value() reads the text: text that is not an integer is replaced by the minimum, which
 *    is returned; a bounded spin edit never returns a value outside its range;
 *  - the box takes any whole number typed into it (no digit is refused while typing); the
 *    range applies when the value is read or set, so '200' typed into -89..89 reads 89;
 *  - typing takes effect on Enter or when the box loses focus (no half-typed number is
 *    acted on); the arrows and the program's SetValue take effect at once;
 *  - every change of the value emits changed() (also when the program sets the value);
 *    a caller that sets a value quietly blocks the signals (QSignalBlocker).
 */
#ifndef DOMEVIEW_CSPINEDIT_H
#define DOMEVIEW_CSPINEDIT_H

#include <QSpinBox>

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

signals:
    void changed();

protected:
    void stepBy(int iSteps) override;

private:
    void ApplyRange();
    int Clamp(int iValue) const;

    int m_iMinValue = 0;
    int m_iMaxValue = 0;
};

#endif
