/*
 * gui_test_support.h - helpers shared by the viewer's window tests: mouse and wheel
 * events with held buttons, paths of the bundled samples, and a window fixture whose file
 * dialog and message box are replaced by seams.
 */
#ifndef DOMEVIEW_GUI_TEST_SUPPORT_H
#define DOMEVIEW_GUI_TEST_SUPPORT_H

#include <QApplication>
#include <QMouseEvent>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QThread>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "fisheye_frmain.h"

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
        QTest::mouseClick(m_pForm->btOpen, Qt::LeftButton);
        QApplication::processEvents();
    }

    TFisheyeFormMain& F() { return *m_pForm; }

    std::unique_ptr<TFisheyeFormMain> m_pForm;
    QStringList m_Paths;
    QStringList m_Messages;
};

}  // namespace dvtest

#endif
