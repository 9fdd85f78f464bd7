/*
 * fisheye_frmain_stream.cpp - the main window's live-stream side: set-up at creation,
 * shutdown at destruction, the Open Stream and Connect buttons and the stream callbacks.
 *
 * Until the stream libraries are wired in, every operation here does nothing: the stream
 * handles stay 0, the window works with picture files, and the Open Stream dialog is not
 * created.
 */
#include "fisheye_frmain.h"

void CreateOpenStreamDialog(TFisheyeFormMain*)
{
}

void TFisheyeFormMain::StreamSetup()
{
}

void TFisheyeFormMain::StreamShutdown()
{
}

void TFisheyeFormMain::btnOpenURLClick()
{
}

void TFisheyeFormMain::btnConnectClick()
{
}

int32_t TFisheyeFormMain::StreamStatusCallback(void*, uint32_t, void*, void*)
{
    return 0;
}

int32_t TFisheyeFormMain::StreamDataCallback(void*, void*)
{
    return 0;
}

int32_t TFisheyeFormMain::DecodedFrameCallback(void*, uint32_t, void*)
{
    return 0;
}
