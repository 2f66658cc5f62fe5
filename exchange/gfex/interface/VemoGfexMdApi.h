/*
 * The market-data API of the library.
 *
 * Usage: CVemoGfexMdApi& api = CVemoGfexMdApi::CreateVemoGfexMdApi();
 *        test &api against 0 (no storage), then api.VemoStart(spi, "config.ini"),
 *        then api.VemoRecv() as often as wanted (or api.VemoRecvStart(spi, path) in
 *        place of both), and CVemoGfexMdApi::DestroyVemoGfexMdApi(api).
 *
 * The virtual operations are called through the table by existing applications:
 * their order is binding. Compiles as C++11 and later.
 */
#ifndef VEMO_GFEX_MD_API_H
#define VEMO_GFEX_MD_API_H

#include <stdint.h>

#include "VemoGfexMdStruct.h"

/* The longest configuration path VemoStart takes, in characters (bytes). */
#define VEMO_CONFIG_PATH_MAX 255

#if defined(__GNUC__)
#define VEMO_GFEX_MD_EXPORT __attribute__((visibility("default")))
#else
#define VEMO_GFEX_MD_EXPORT
#endif

/*
 * Implemented by the application. Both callbacks run on the thread that called
 * VemoStart, VemoRecv or VemoRecvStart; the record is valid only for the call (it
 * is the card's DMA buffer or a local of the decoder): copy what you keep.
 *
 * The callbacks must not throw. They are called from inside the card library's
 * poll, a C library whose frames an exception cannot be relied on to pass through
 * (the process may end, or the poll be left half done). Catch inside the callback
 * whatever its own code may throw.
 */
class VEMO_GFEX_MD_EXPORT CVemoGfexMdSpi {
public:
    virtual void OnGfexL1Md(const VemoGfexL1MdType& refL1Md) { (void)refL1Md; }
    virtual void OnGfexL2Md(const VemoGfexL2MdType& refL2Md) { (void)refL2Md; }
    virtual ~CVemoGfexMdSpi() {}
};

/*
 * Optional, for an application that asks for them with
 * CVemoGfexMdApi::SetVemoGfexMdEventSpi before VemoStart: the card's lost-packet
 * events and the contract index. A class of its own, so that the table of
 * CVemoGfexMdSpi stays as applications built against it have it. Same thread and
 * same rules as the SPI (no exception out of a callback; the data is valid for the
 * call only).
 */
class VEMO_GFEX_MD_EXPORT CVemoGfexMdEventSpi {
public:
    /* A lost-packet event of the card's Level-1 feed with the sequence number it
     * reports; inside VemoRecv, in order with the records. */
    virtual void OnGfexLostPkt(uint32_t seqNo) { (void)seqNo; }
    /* The contract index with each contract's static data as GetInstStaticInfo
     * answers it, in name order, once it is known: on the manager channel when the
     * start-up has loaded it into the card; on another channel at start-up, from the
     * half-day's index file when the manager has written it. */
    virtual void OnGfexContractIndex(const VemoGfexInstStaticInfo* lpContracts, uint32_t count) {
        (void)lpContracts;
        (void)count;
    }
    virtual ~CVemoGfexMdEventSpi() {}
};

class VEMO_GFEX_MD_EXPORT CVemoGfexMdApi {
public:
    /* Start-up (VemoStart) followed by VemoRecv until a termination signal: 0 then;
     * -1 at once, without polling, when the start-up failed (or, with a logged
     * line, when an exception that a callback should not have let out ended the
     * loop). */
    virtual int32_t VemoRecvStart(CVemoGfexMdSpi& refVemoGfexMdSpi, const char* lpConfig) = 0;
    /* Reads the configuration and brings the card up; callbacks may run inside.
     * 0 started; -1 lpConfig null; -2 a step of the start-up failed, or lpConfig is
     * longer than VEMO_CONFIG_PATH_MAX characters (refused, never cut). Throws
     * nothing: a failure inside, an exhausted heap included, is -2 and a logged line.
     * An object is started once: after a 0 a further call is refused with -2 and
     * the running start is left as it is; after a failure the call starts again
     * from the beginning (what the failed start opened is closed first). */
    virtual int32_t VemoStart(CVemoGfexMdSpi& refVemoGfexMdSpi, const char* lpConfig) = 0;
    /* One poll: 1 when a record was handed to the SPI, 0 when none, -1 once a
     * termination signal was received. Never waits. */
    virtual int32_t VemoRecv() = 0;
    /* A contract's static data by name: 0 found (record copied); -1 null name;
     * -2 unknown name. The record is written only on success. */
    virtual int32_t GetInstStaticInfo(const char* lpContractName, VemoGfexInstStaticInfo& refInstStaticInfo) = 0;

    /* A new API object. When no storage can be had the reference is bound to
     * address 0: test its address before use. */
    static CVemoGfexMdApi& CreateVemoGfexMdApi();
    /* Destroys an object made by CreateVemoGfexMdApi; no effect at address 0. */
    static void DestroyVemoGfexMdApi(CVemoGfexMdApi& refVemoGfexMdApi);
    /* Attaches the optional event callbacks to an object made by CreateVemoGfexMdApi
     * (null detaches them); call it before VemoStart, from the thread that starts the
     * object. 0 done; -1 the object is at address 0. The event object must live as
     * long as the API object is used. */
    static int32_t SetVemoGfexMdEventSpi(CVemoGfexMdApi& refVemoGfexMdApi, CVemoGfexMdEventSpi* lpEventSpi);

protected:
    /* Objects are destroyed only through DestroyVemoGfexMdApi. */
    ~CVemoGfexMdApi() {}
};

/*
 * True when CreateVemoGfexMdApi could not obtain storage. The address goes through
 * an opaque step: a compiler may otherwise fold the test of a reference's address
 * to false.
 */
inline bool VemoGfexMdApiIsNull(CVemoGfexMdApi& refVemoGfexMdApi) {
    CVemoGfexMdApi* address = &refVemoGfexMdApi;
#if defined(__GNUC__)
    __asm__ volatile("" : "+r"(address));
#endif
    return address == nullptr;
}

#endif /* VEMO_GFEX_MD_API_H */
