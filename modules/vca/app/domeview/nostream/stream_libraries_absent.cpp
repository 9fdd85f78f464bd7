/*
 * stream_libraries_absent.cpp - the viewer built without its stream side.
 *
 * Principle of operation: with DOMEVIEW_WITH_STREAM off the stream libraries are not
 * built, so the few calls the window's stream source makes are answered here: creating a
 * library handle fails, the stream source stays not ready, and the window keeps Open
 * Stream and Connect disabled. Every other call refuses its (never valid) handle with -1.
 */
#include "Decorra.h"
#include "Feedra.h"

extern "C" {

int32_t FEEDRA_CALL Feedra_Initial(FEEDRA_HANDLE* phFeedra, uint32_t, uint32_t, uint32_t, uint32_t,
                                   uint32_t, uint32_t) {
    if (phFeedra) *phFeedra = nullptr;
    return -1;
}
int32_t FEEDRA_CALL Feedra_CreateConnection(FEEDRA_HANDLE, FEEDRA_HANDLE* phConn) {
    if (phConn) *phConn = nullptr;
    return -1;
}
int32_t FEEDRA_CALL Feedra_SetConnectionOptions(FEEDRA_HANDLE, const TFeedraConnOptions*) { return -1; }
int32_t FEEDRA_CALL Feedra_Connect(FEEDRA_HANDLE) { return -1; }
int32_t FEEDRA_CALL Feedra_Disconnect(FEEDRA_HANDLE) { return -1; }
int32_t FEEDRA_CALL Feedra_DeleteConnection(FEEDRA_HANDLE, FEEDRA_HANDLE*) { return -1; }
int32_t FEEDRA_CALL Feedra_GetStreamUrl(FEEDRA_HANDLE, char* pszBuffer, uint32_t dwBufferSize) {
    if (pszBuffer && dwBufferSize) pszBuffer[0] = '\0';
    return -1;
}
int32_t FEEDRA_CALL Feedra_Release(FEEDRA_HANDLE*) { return -1; }

int32_t DECORRA_CALL Decorra_InitialEx(DECORRA_HANDLE* phDecorra, uintptr_t, uintptr_t, uintptr_t,
                                       uintptr_t, uintptr_t, uint32_t, uint32_t, uint32_t) {
    if (phDecorra) *phDecorra = nullptr;
    return -1;
}
int32_t DECORRA_CALL Decorra_CreateDecoderChannel(DECORRA_HANDLE, DECORRA_HANDLE* phChannel,
                                                  const TDecorraCallbackOptions*) {
    if (phChannel) *phChannel = nullptr;
    return -1;
}
int32_t DECORRA_CALL Decorra_SetChannelOption(DECORRA_HANDLE, uint32_t, uintptr_t, uintptr_t) { return -1; }
int32_t DECORRA_CALL Decorra_InputToBeDecodedMediaFrame(DECORRA_HANDLE, void*) { return -1; }
int32_t DECORRA_CALL Decorra_DeleteDecoderChannel(DECORRA_HANDLE, DECORRA_HANDLE*) { return -1; }
int32_t DECORRA_CALL Decorra_Release(DECORRA_HANDLE*) { return -1; }

}  // extern "C"
