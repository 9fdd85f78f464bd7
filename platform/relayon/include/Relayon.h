/*
 * Relayon: HTTP requests for a camera's CGI, with a scheduler agent that runs them.
 *
 * A caller creates an agent (SCHEAGENT_Initialize), describes a connection
 * (SMO_HttpRequest_SetConn) and a request record (path, query, credentials, a token with
 * a time limit), and starts the request (SMO_HttpRequest_InitEx). The agent's worker
 * thread then calls back: once when the request has started (or failed to), and once per
 * COMMON_TI_ReadData with the bytes read, or with a non-zero status at the end of the
 * body (RELAYON_S_ENDOFBODY) or on a failure. A request whose token is removed
 * (SCHEAGENT_RemoveToken) still ends through a callback, with RELAYON_E_CANCELLED; one
 * that runs over its token's time limit ends through a callback with RELAYON_E_TIMEOUT.
 * No callback of a transfer runs once COMMON_TI_Release has returned for it.
 *
 * All calls return a 32-bit result: 0 for success, a negative code otherwise. Records keep
 * their field order on every platform; pointer fields are pointer-sized, so only 32-bit
 * builds have the byte offsets asserted at the end of this file.
 */
#ifndef RELAYON_H
#define RELAYON_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define RELAYON_CALL __stdcall
#else
#define RELAYON_CALL
#endif
#if defined(_WIN32)
#ifdef RELAYON_BUILDING
#define RELAYON_API __declspec(dllexport)
#else
#define RELAYON_API __declspec(dllimport)
#endif
#else
#define RELAYON_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void* RELAYON_HANDLE;

/* Result and status codes. */
#define RELAYON_S_OK 0
#define RELAYON_S_ENDOFBODY ((int32_t)0x80070071)   /* status: the body is complete */
#define RELAYON_E_FAIL ((int32_t)0x80004005)
#define RELAYON_E_INVALIDARG ((int32_t)0x80070057)
#define RELAYON_E_OUTOFMEMORY ((int32_t)0x8007000E)
#define RELAYON_E_NOTFOUND ((int32_t)0x80070490)
#define RELAYON_E_CANCELLED ((int32_t)0x800704C7)
#define RELAYON_E_BUSY ((int32_t)0x800700AA)         /* releasing an agent from its own thread */
#define RELAYON_E_CONNECT ((int32_t)0x80072EFD)      /* cannot connect */
#define RELAYON_E_NETWORK ((int32_t)0x80072EFE)      /* connection broken */
#define RELAYON_E_TIMEOUT ((int32_t)0x80072EE2)      /* the request ran over its time limit */
#define RELAYON_E_HTTP_BASE ((int32_t)0x80190000)    /* + HTTP status, e.g. 0x80190191 for 401 */

/* Lengths of the text fields of a request record, including the terminating zero. */
#define RELAYON_PATH_SIZE 1025
#define RELAYON_QUERY_SIZE 1025
#define RELAYON_USER_SIZE 65
#define RELAYON_PASSWORD_SIZE 65

/* The token of a request: armed with a time limit, found again by its own address. */
typedef struct TStaToken {
    uint32_t dwReserved0;
    uint32_t dwTimeLimit;      /* milliseconds from the start of the request; 0: none */
    struct TStaToken* pSelf;   /* the address of this token */
    uint32_t dwReserved1;
} TStaToken;

/* The request record (2928 bytes on 32-bit builds); zero except the named fields. */
typedef struct TSmoHttpRequest {
    TStaToken tToken;
    void* pResponseText;          /* the caller's response object; not touched by Relayon */
    RELAYON_HANDLE hConn;         /* written by SMO_HttpRequest_SetConn */
    uint8_t abyReserved0[545];
    char szPath[RELAYON_PATH_SIZE];          /* "/cgi-bin/..." */
    char szQuery[RELAYON_QUERY_SIZE];        /* "?name=value&...", or empty */
    char szUser[RELAYON_USER_SIZE];          /* empty: no authentication */
    char szPassword[RELAYON_PASSWORD_SIZE];
    uint8_t abyReserved1[179];
} TSmoHttpRequest;

/* What both callbacks receive. */
typedef struct TRelayonCallbackRecord {
    uint32_t dwReadCookie;  /* hand back as the second argument of COMMON_TI_ReadData */
    void* pContext;         /* the context registered with the call */
    uint32_t dwBytesRead;   /* bytes delivered by the last read */
    uint32_t dwReserved;
    int32_t iStatus;        /* 0: success; RELAYON_S_ENDOFBODY at the end; else a failure */
} TRelayonCallbackRecord;

/* Where SMO_HttpRequest_InitEx writes the transfer handle. */
typedef struct TSmoSlotRecord {
    RELAYON_HANDLE* phTransfer;
    uint32_t dwReserved1;
    uint32_t dwReserved2;
} TSmoSlotRecord;

typedef int32_t(RELAYON_CALL* TRelayonCallback)(TRelayonCallbackRecord* pRecord);

/* Creates an agent with its worker thread; dwWorkers must be 1. */
RELAYON_API int32_t RELAYON_CALL SCHEAGENT_Initialize(RELAYON_HANDLE* phAgent, uint32_t dwWorkers);
/* Stops the worker and frees the agent with every transfer it still holds (no callbacks);
   sets *phAgent to null. Not allowed from the agent's own callbacks. */
RELAYON_API int32_t RELAYON_CALL SCHEAGENT_Release(RELAYON_HANDLE* phAgent);
/* Cancels the request armed with the token at pToken; it ends through a callback. */
RELAYON_API int32_t RELAYON_CALL SCHEAGENT_RemoveToken(RELAYON_HANDLE hAgent, uint32_t dwFlags,
                                                       void* pToken);

/* Describes a connection to host:port and writes its handle. */
RELAYON_API int32_t RELAYON_CALL SMO_HttpRequest_SetConn(RELAYON_HANDLE* phConn, uint32_t dwReserved1,
                                                         uint32_t dwReserved2, uint32_t dwReserved3,
                                                         const char* pszHost, int32_t iPort);
/* Arms a token with its time limit before the request starts. */
RELAYON_API int32_t RELAYON_CALL STATOKEN_TouchToken(TStaToken* pToken);
/* Starts a GET request without blocking; pfnStarted is called once. The transfer handle is
   written to *pSlots->phTransfer before any callback. */
RELAYON_API int32_t RELAYON_CALL SMO_HttpRequest_InitEx(RELAYON_HANDLE hAgent, TSmoHttpRequest* pRequest,
                                                        TRelayonCallback pfnStarted, void* pContext,
                                                        RELAYON_HANDLE* phConn, TSmoSlotRecord* pSlots,
                                                        uint32_t dwFlags);
/* Reads up to dwWanted bytes of the body into pDest; pfnRead is called once. */
RELAYON_API int32_t RELAYON_CALL COMMON_TI_ReadData(RELAYON_HANDLE hTransfer, uint32_t dwReadCookie,
                                                    TRelayonCallback pfnRead, void* pContext,
                                                    uint32_t dwWanted, void* pDest, uint32_t dwFlags);
/* Frees a transfer (stopping it if it still runs); no callback follows. A callback of the
   transfer running on another thread is waited for (not when called from a callback, where
   the transfer is only marked so that none of its pending callbacks runs). Sets *phTransfer
   to null. */
RELAYON_API int32_t RELAYON_CALL COMMON_TI_Release(RELAYON_HANDLE* phTransfer);

#ifdef __cplusplus
}
#endif

#if UINTPTR_MAX == 0xFFFFFFFFu
#ifdef __cplusplus
#define RELAYON_STATIC_ASSERT static_assert
#else
#define RELAYON_STATIC_ASSERT _Static_assert
#endif
RELAYON_STATIC_ASSERT(sizeof(TStaToken) == 16, "TStaToken is 16 bytes");
RELAYON_STATIC_ASSERT(offsetof(TSmoHttpRequest, pResponseText) == 16, "response at 16");
RELAYON_STATIC_ASSERT(offsetof(TSmoHttpRequest, hConn) == 20, "connection at 20");
RELAYON_STATIC_ASSERT(offsetof(TSmoHttpRequest, szPath) == 569, "path at 569");
RELAYON_STATIC_ASSERT(offsetof(TSmoHttpRequest, szQuery) == 1594, "query at 1594");
RELAYON_STATIC_ASSERT(offsetof(TSmoHttpRequest, szUser) == 2619, "user at 2619");
RELAYON_STATIC_ASSERT(offsetof(TSmoHttpRequest, szPassword) == 2684, "password at 2684");
RELAYON_STATIC_ASSERT(sizeof(TSmoHttpRequest) == 2928, "request record is 2928 bytes");
RELAYON_STATIC_ASSERT(offsetof(TRelayonCallbackRecord, pContext) == 4, "context at 4");
RELAYON_STATIC_ASSERT(offsetof(TRelayonCallbackRecord, dwBytesRead) == 8, "count at 8");
RELAYON_STATIC_ASSERT(offsetof(TRelayonCallbackRecord, iStatus) == 16, "status at 16");
RELAYON_STATIC_ASSERT(sizeof(TSmoSlotRecord) == 12, "slot record is three words");
#endif

#endif /* RELAYON_H */
