/*
 * gui_test_support.h - helpers shared by the viewer's window tests: mouse and wheel
 * events with held buttons, paths of the bundled samples, and a window fixture whose file
 * dialog and message box are replaced by seams.
 */
#ifndef DOMEVIEW_GUI_TEST_SUPPORT_H
#define DOMEVIEW_GUI_TEST_SUPPORT_H

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QSplitter>
#include <QStatusBar>
#include <QTimer>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QThread>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "cspinedit.h"
#include "fisheye_controller.h"
#include "fisheye_frmain.h"
#include "fisheye_thread.h"
#include "formwidgets.h"
#include "rsshape.h"
#include "stream_source.h"

namespace dvtest {

// Runs the event loop until pred holds; bounded (about ten seconds) so that a fault fails
// the test instead of hanging it.
template <class Pred>
bool PumpUntil(Pred pred) {
    for (int i = 0; i < 10000 && !pred(); ++i) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return pred();
}

inline QString SourceDir() {
    const char* p = std::getenv("VCA_SOURCE_DIR");
    return p ? QString::fromLocal8Bit(p) : QString(DOMEVIEW_SOURCE_DIR);
}

inline QString SamplePath(const char* pName) { return SourceDir() + "/samples/" + pName; }

// A mouse event as the window system delivers it: the button that changed and the
// buttons held afterwards.
inline void SendMouse(QWidget* w, QEvent::Type type, QPoint pt, Qt::MouseButton button,
                      Qt::MouseButtons buttons) {
    QMouseEvent e(type, QPointF(pt), QPointF(w->mapToGlobal(pt)), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

inline void Press(QWidget* w, QPoint pt, Qt::MouseButton b = Qt::LeftButton) {
    QTest::mousePress(w, b, Qt::NoModifier, pt);
}

inline void MoveHeld(QWidget* w, QPoint pt, Qt::MouseButtons held) {
    SendMouse(w, QEvent::MouseMove, pt, Qt::NoButton, held);
}

inline void Release(QWidget* w, QPoint pt, Qt::MouseButton b = Qt::LeftButton) {
    QTest::mouseRelease(w, b, Qt::NoModifier, pt);
}

// Sends one wheel notch at a screen position to the widget under it; returns whether the
// event came back accepted.
inline bool Wheel(QWidget* w, QPoint ptLocal, int iDelta) {
    const QPoint global = w->mapToGlobal(ptLocal);
    QWheelEvent e(QPointF(ptLocal), QPointF(global), QPoint(), QPoint(0, iDelta), Qt::NoButton,
                  Qt::NoModifier, Qt::NoScrollPhase, false);
    e.setAccepted(false);
    QApplication::sendEvent(w, &e);
    return e.isAccepted();
}

// A radio group of the form: its box and the button group of its items.
struct TRadio {
    QGroupBox* box = nullptr;
    QButtonGroup* group = nullptr;
    QString title() const { return box->title(); }
    QStringList Items() const {
        QStringList items;
        for (QAbstractButton* b : box->findChildren<QRadioButton*>()) items << b->text();
        return items;
    }
    int ItemIndex() const { return group->checkedId(); }
    void setItemIndex(int i) const { group->button(i)->setChecked(true); }
    QAbstractButton* Button(int i) const { return group->button(i); }
    const TRadio* operator->() const { return this; }
};

// What a test reads of the window: its controls found by their object names, and the
// controller's record and handles.
struct TForm {
    explicit TForm(TFisheyeFormMain& w)
        : f(w), m_Options(w.Controller()->Options()) {
        m_pCircle = w.findChild<TRSShape*>("Circle");
        m_pBitmap = &w.Picture();
        m_rcPicture = w.PictureRect();
        m_hFisheye = w.Controller()->Handle();
        m_pThread = w.Controller()->Worker();
    }
    template <class T>
    T* C(const char* pName) const {
        T* p = f.findChild<T*>(pName);
        EXPECT_NE(p, nullptr) << pName;
        return p;
    }
    TRadio Radio(const char* pBox, const char* pGroup) const {
        TRadio r;
        r.box = C<QGroupBox>(pBox);
        r.group = f.findChild<QButtonGroup*>(pGroup);
        return r;
    }
    void RenderView() const { f.Controller()->RenderView(); }
    void pbPTZPaint() const { f.Controller()->Present(); }
    QString StatusText() const { return f.StatusText(); }
    // One tick of the patrol timer.
    void tmAutoTimer() const { QMetaObject::invokeMethod(tmAuto, "timeout"); }

    TFisheyeFormMain& f;
    TFisheyeOptions& m_Options;
    TRSShape* m_pCircle = nullptr;
    const QImage* m_pBitmap = nullptr;
    TRect32 m_rcPicture{};
    FISHEYE_HANDLE m_hFisheye = nullptr;
    TFisheyeThread* m_pThread = nullptr;
#define DV_CONTROL(type, name) type* name = C<type>(#name);
    DV_CONTROL(QWidget, Panel1)
    DV_CONTROL(QPushButton, btOpen)
    DV_CONTROL(QPushButton, btnOpenURL)
    DV_CONTROL(QPushButton, btnConnect)
    DV_CONTROL(QCheckBox, cbUpsideDown)
    DV_CONTROL(QCheckBox, cbFreeMove)
    DV_CONTROL(QCheckBox, cbCalibration)
    DV_CONTROL(QCheckBox, cbD3D)
    DV_CONTROL(QFrame, plOrigin)
    DV_CONTROL(TPaintBox, pbOrigin)
    DV_CONTROL(QSplitter, Splitter1)
    DV_CONTROL(TDrawPanel, plPTZ)
    DV_CONTROL(QFrame, plStatus)
    DV_CONTROL(QGroupBox, gbStatus)
    DV_CONTROL(QGroupBox, GroupBox1)
    DV_CONTROL(QGroupBox, GroupBox2)
    DV_CONTROL(TCSpinEdit, seRadius)
    DV_CONTROL(TCSpinEdit, seCenterX)
    DV_CONTROL(TCSpinEdit, seCenterY)
    DV_CONTROL(QCheckBox, cbAutoRotate)
    DV_CONTROL(TCSpinEdit, seRotateAngle)
    DV_CONTROL(QCheckBox, cbAutoTilt)
    DV_CONTROL(TCSpinEdit, seTiltAngle)
    DV_CONTROL(QCheckBox, cbAutoPan)
    DV_CONTROL(TCSpinEdit, sePanAngle)
    DV_CONTROL(TCSpinEdit, seZoomFactor)
    DV_CONTROL(TCSpinEdit, seOffsetX)
    DV_CONTROL(TCSpinEdit, seOffsetY)
    DV_CONTROL(QPushButton, btnResetParam)
    DV_CONTROL(QPushButton, btnAutoCalibrate)
    DV_CONTROL(TCSpinEdit, seACThr)
    DV_CONTROL(QLabel, lbFileName)
    DV_CONTROL(QLabel, lbInImageSize)
    DV_CONTROL(QLabel, lbOutImageSize)
    DV_CONTROL(QLabel, lbFramerate)
    DV_CONTROL(QLabel, lbTick)
    DV_CONTROL(QCheckBox, cbEnableStereo)
    DV_CONTROL(TCSpinEdit, seStereoSeparation)
    DV_CONTROL(QComboBox, cbStereoMethod)
    DV_CONTROL(QStatusBar, StatusBar)
    DV_CONTROL(QTimer, tmAuto)
#undef DV_CONTROL
    TRadio rgViewAngle = Radio("rgViewAngle", "bgViewAngle");
    TRadio rgInterpolation = Radio("rgInterpolation", "bgInterpolation");
    TRadio rgColorFormat = Radio("rgColorFormat", "bgColorFormat");
};

// The main window, shown, with the file dialog answering from a queue of paths and the
// message box collecting its texts.
class WindowFixture : public ::testing::Test {
protected:
    void SetUp() override {
        TFisheyeFormMain::s_iLastTilt = 90;
        TFisheyeFormMain::s_iLastPan = 90;
        m_pForm = std::make_unique<TFisheyeFormMain>();
        m_pForm->ChooseFile = [this]() -> QString {
            return m_Paths.isEmpty() ? QString() : m_Paths.takeFirst();
        };
        m_pForm->ShowMessage = [this](const QString& s) { m_Messages << s; };
        m_pForm->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_pForm.get()));
        QApplication::processEvents();
    }

    void TearDown() override {
        if (m_pForm) {
            m_pForm->close();
            m_pForm.reset();
        }
    }

    // Opens a picture through the Open File button, as the operator does.
    void Open(const QString& sPath) {
        m_Paths << sPath;
        QTest::mouseClick(F().btOpen, Qt::LeftButton);
        QApplication::processEvents();
    }

    // The window as a test reads it (fresh on every call: the rectangles change).
    TForm F() { return TForm(*m_pForm); }
    TFisheyeFormMain& W() { return *m_pForm; }

    std::unique_ptr<TFisheyeFormMain> m_pForm;
    QStringList m_Paths;
    QStringList m_Messages;
};

}  // namespace dvtest

#endif
