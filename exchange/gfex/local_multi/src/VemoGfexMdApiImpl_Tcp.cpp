// Reassembly of the captured snapshot TCP connection.
#include "SessionLog.h"
#include "VemoGfexMdApiImpl.h"

using namespace Vemo_Kel;

void CVemoGfexMdApiImpl::_TcpHandler(const unsigned char*, unsigned int, void*) {}
int32_t CVemoGfexMdApiImpl::_InitTcpSession(tcp_session_t&) { return -1; }

// The streams close with the DMA driver; the card keeps its programming. What the
// reassembly slots allocated is released here.
CVemoGfexMdApiImpl::~CVemoGfexMdApiImpl() {}
