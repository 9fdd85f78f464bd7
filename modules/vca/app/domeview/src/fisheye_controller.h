/*
 * fisheye_controller.h - TFisheyeController: the engine side of the main window.
 *
 * Owns the engine handle (m_hFisheye), the one option record handed to it (m_Options) and
 * the render worker (m_pThread). The window writes the changed fields into Options(), sets
 * dwFlags to exactly their bits and calls RenderView (or SetOptions / RequestFrame); the
 * engine writes what it kept back into the record, which the window then shows.
 *
 * Frames reach the screen one way: every rendered frame, whether rendered here on the GUI
 * thread (RenderView) or by the worker, is presented by PresentFrame into the window handle
 * given with SetPresentWindow and reported with frameShown (engine time in counter ticks).
 * The controller knows no widget.
 */
#ifndef DOMEVIEW_FISHEYE_CONTROLLER_H
#define DOMEVIEW_FISHEYE_CONTROLLER_H

#include <QObject>

#include <cstdint>

#include "fisheye.h"
#include "vimage_types.h"

class TFisheyeThread;

class TFisheyeController : public QObject {
    Q_OBJECT
public:
    explicit TFisheyeController(QObject* pParent = nullptr);
    // Stops and joins the worker, then releases the engine handle.
    ~TFisheyeController() override;

    TFisheyeOptions& Options() { return m_Options; }
    const TFisheyeOptions& Options() const { return m_Options; }
    FISHEYE_HANDLE Handle() const { return m_hFisheye; }
    TFisheyeThread* Worker() const { return m_pThread; }

    // The native window the engine presents into (0: none yet) and its size in device
    // pixels: the frame is drawn over all of it.
    void SetPresentWindow(uintptr_t hWindow) { m_hWindow = hWindow; }
    void SetPresentSize(int iWidth, int iHeight) { m_iWidth = iWidth; m_iHeight = iHeight; }

    // Hands the record to the engine at once (the fields named by dwFlags).
    void SetOptions();
    // Set options, render one frame, present it (GUI thread).
    void RenderView();
    // Hands the record over when bWithOptions, then has the worker render and present.
    void RequestFrame(bool bWithOptions);
    // Draws the engine's last frame again (expose).
    void Present();

    // A new source picture: describes the engine's input as a w x h picture in pfIn and
    // copies src into its input buffer. False when the buffer could not be locked.
    bool LoadPicture(const TVImage& src, uint32_t pfIn);
    // A further picture of the same description: into the input buffer, then a frame.
    bool WritePicture(const TVImage& src);
    // The output described as w x h rounded down to multiples of 4, always asked as RGB32.
    void SetupOutput(int iWidth, int iHeight);
    // Sets a new input format of the current size (a stream's decoder output).
    void SetInputFormat(uint32_t pf);

signals:
    // A frame was presented; its engine time in counter ticks.
    void frameShown(qint64 llTicks, qint64 llFrequency);

private:
    void PresentFrame(qint64 llTicks, qint64 llFrequency);

    FISHEYE_HANDLE m_hFisheye = nullptr;
    TFisheyeOptions m_Options{};
    TFisheyeThread* m_pThread = nullptr;
    uintptr_t m_hWindow = 0;
    int m_iWidth = 0;
    int m_iHeight = 0;
    int64_t m_llPerfFrequency = 0;
};

#endif
