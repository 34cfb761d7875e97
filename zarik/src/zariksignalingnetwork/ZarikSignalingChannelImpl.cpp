#include "zariksignalingnetwork/ZarikSignalingChannelImpl.h"

#include "VuqBase/Vuq_Log.h"
#include "zariksignalingnetwork/ZarikSignalingNetworkImpl.h"

const char* ZarikSignalingChannelImpl::CloseText(int reason) {
    switch (reason) {
    case kClosedByLocalUser: return "Channel is closed by local user";
    case kClosedByRemotePeer: return "Channel is closed by remote peer";
    case kSessionClosed: return "Session is closed";
    case kRouteFail: return "Channel is closed by route fail";
    default: return "Unknwon closing reason";
    }
}

ZarikSignalingChannelImpl::ZarikSignalingChannelImpl(ZarikSignalingNetworkImpl* network, std::string peerId,
                                                     std::string key)
    : m_strPeerId(std::move(peerId)), m_strKey(std::move(key)), m_pNetwork(network) {}

ZarikSignalingChannelImpl::~ZarikSignalingChannelImpl() { VUQ_ASSERT(m_lRefCount == 0); }

bool ZarikSignalingChannelImpl::Send(const void* data, uint32_t length) {
    return m_pNetwork->SendData(this, data, length);
}

void ZarikSignalingChannelImpl::Close() { m_pNetwork->CloseChannel(m_strKey, true, kClosedByLocalUser); }
