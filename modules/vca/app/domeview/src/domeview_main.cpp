/*
 * domeview_main.cpp - the program entry of domeview.
 *
 * Creates the application object, the main window and the hidden Open Stream dialog, and
 * runs the message loop until the main window closes. The program reads no command line.
 *
 * For unattended runs (a machine without a screen), two settings in the environment let
 * the program show itself once and leave: DOMEVIEW_SCREENSHOT=<file.png> writes a picture
 * of the window as the X server shows it and closes the window; DOMEVIEW_SCREENSHOT_OPEN=
 * <picture> first opens that picture exactly as the Open File button does.
 */
#include <QApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include <cstdio>
#include <exception>

#include "fisheye_frmain.h"
#include "openstreamdlg.h"

static void ScheduleScreenshot(TFisheyeFormMain* pForm) {
    const QString sShot = qEnvironmentVariable("DOMEVIEW_SCREENSHOT");
    if (sShot.isEmpty()) return;
    const QString sOpen = qEnvironmentVariable("DOMEVIEW_SCREENSHOT_OPEN");
    QTimer::singleShot(300, pForm, [pForm, sShot, sOpen] {
        if (!sOpen.isEmpty()) pForm->OpenPicture(sOpen);
        QTimer::singleShot(700, pForm, [pForm, sShot] {
            QScreen* pScreen = pForm->screen();
            const QRect rc = pForm->frameGeometry();
            const QPixmap shot =
                pScreen ? pScreen->grabWindow(0, rc.x(), rc.y(), rc.width(), rc.height())
                        : QPixmap();
            if (shot.isNull() || !shot.save(sShot))
                std::fprintf(stderr, "domeview: could not write %s\n", qPrintable(sShot));
            pForm->close();
        });
    });
}

int main(int argc, char** argv) {
    // Only the program name reaches the application object: no option is taken from the
    // command line.
    int iArgs = argc > 0 ? 1 : 0;
    QApplication app(iArgs, argv);
    app.setApplicationName("domeview");
    try {
        FisheyeFormMain = new TFisheyeFormMain;
        FisheyeFormMain->show();
        CreateOpenStreamDialog(FisheyeFormMain);
        ScheduleScreenshot(FisheyeFormMain);
        app.exec();
        delete FisheyeFormMain;
        FisheyeFormMain = nullptr;
    } catch (const std::exception& e) {
        QMessageBox::critical(nullptr, QApplication::applicationName(),
                              QString::fromLocal8Bit(e.what()));
    } catch (...) {
        QMessageBox::critical(nullptr, QApplication::applicationName(), "Unexpected error");
    }
    return 0;
}
