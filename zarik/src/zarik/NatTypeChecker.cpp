#include "zarik/NatTypeChecker.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "OrbalWire/Address.h"
#include "OrbalWire/Link.h"
#include "VuqBase/Vuq_Log.h"
#include "vuqorbaladapter/OrbalUdpSession.h"
#include "zarik/NetCheckerCmd.h"
#include "zarik/NetCheckerSession.h"

namespace {

bool LocalAddress(IVuqQuorSession* session, char* ip, uint32_t capacity, uint16_t* port) {
    IOrbalSession* orbal = session != nullptr ? session->GetOrbalSession() : nullptr;
    if (orbal == nullptr) return false;
    OrbalWire::Address::_THandle* local = OrbalWire::Link::GetLocalAddress(orbal->GetLink());
    return local != nullptr && OrbalWire::Address::GetIPAddress(local, ip, capacity) &&
           OrbalWire::Address::GetPort(local, port);
}

bool BindFrom(IOrbalUdpSession* session, uint16_t first, uint16_t* bound) {
    for (int i = 0; i < 100; ++i) {
        const uint16_t port = static_cast<uint16_t>(first + i);
        if (port != 0 && session->Bind(port, nullptr, false)) {
            *bound = port;
            return true;
        }
    }
    return false;
}

}  // namespace

bool ZarikLocalAddressOf(IVuqQuorSession* session, char* ip, uint32_t capacity, uint16_t* port) {
    return LocalAddress(session, ip, capacity, port);
}

bool ZarikNATTYpeChecker(NatTypeCheckerEventHandler* handler, OrbalCore::ThreadPool::_THandle* source,
                         const char* nc2Host, uint16_t nc2Port, IOrbalConnector* connector,
                         NetCheckerSession* netChecker, IVuqTimer* timer, uint16_t localTcpPort) {
    VUQ_ASSERT(nc2Host != NULL && nc2Host[0] != 0);
    VUQ_ASSERT(connector != NULL);
    VUQ_ASSERT(netChecker != NULL);
    VUQ_ASSERT(timer != NULL);
    if (handler == nullptr || source == nullptr || nc2Host == nullptr || connector == nullptr ||
        netChecker == nullptr || timer == nullptr)
        return false;
    Vuq_AutoLock lock(handler->m_lock);
    handler->m_pTimer = timer;
    handler->m_strNc2Host = nc2Host;

    handler->m_pPort1 = OrbalUdpSession::Create(source);
    handler->m_pPort2 = OrbalUdpSession::Create(source);
    if (handler->m_pPort1 == nullptr || handler->m_pPort2 == nullptr) return false;
    handler->m_pPort1->SetEvents(handler);
    handler->m_pPort2->SetEvents(handler);

    std::minstd_rand random(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handler)) ^
                            static_cast<uint32_t>(std::hash<std::thread::id>()(std::this_thread::get_id())) ^
                            static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    const uint16_t first = static_cast<uint16_t>(random() % 40000 + 20000);
    if (!BindFrom(handler->m_pPort1, first, &handler->m_usPort1) ||
        !BindFrom(handler->m_pPort2, static_cast<uint16_t>(handler->m_usPort1 + 10), &handler->m_usPort2)) {
        VUQ_LOG(VUQ_LOG_ERROR, "udp bind error in ZarikNATTYpeChecker");
        return false;
    }

    handler->m_pSession = VuqQuorSession::Create();
    if (handler->m_pSession == nullptr) return false;
    handler->m_pSession->SetEvents(handler);
    handler->AddRef();
    handler->m_bTcpClosed = false;
    if (!handler->m_pSession->Connect(nc2Host, nc2Port, connector, 0, localTcpPort, true)) {
        handler->m_bTcpClosed = true;
        handler->Release();
        return false;
    }
    handler->m_pNetChecker = netChecker;
    return true;
}

NatTypeCheckerEventHandler::~NatTypeCheckerEventHandler() {
    if (m_pSession != nullptr) m_pSession->Release();
    for (IOrbalUdpSession* port : {m_pPort1, m_pPort2}) {
        if (port == nullptr) continue;
        port->StopAndWait();
        port->Release();
    }
}

long NatTypeCheckerEventHandler::Release() {
    const long count = --m_nRef;
    if (count == 0) delete this;
    return count;
}

bool NatTypeCheckerEventHandler::IsStopped() {
    Vuq_AutoLock lock(m_lock);
    return m_bStop;
}

void NatTypeCheckerEventHandler::Stop() {
    Vuq_AutoLock lock(m_lock);
    m_bStop = true;
    StopLocked();
}

void NatTypeCheckerEventHandler::StopLocked() {
    if (m_bStopped) return;
    m_bStopped = true;
    if (!m_bTcpClosed && m_pSession != nullptr) m_pSession->Close();
    for (VUQ_TIMER_HANDLE timer : {m_hTimerUDPBlock, m_hTimerNATTypeChecker, m_hTimerHairpin1, m_hTimerHairpin2})
        if (timer != nullptr && m_pTimer != nullptr) m_pTimer->KillTimer(timer);
    if (m_pPort1 != nullptr) m_pPort1->Stop();
    if (m_pPort2 != nullptr) m_pPort2->Stop();
}

std::string NatTypeCheckerEventHandler::Nc1UdpAddress() const {
    return m_pNetChecker != nullptr ? m_pNetChecker->GetUdpAddress() : std::string();
}

std::string NatTypeCheckerEventHandler::Nc2UdpAddress() const {
    return !m_strNc2LocalIP.empty() ? m_strNc2LocalIP : m_strNc2Host;
}

VUQ_TIMER_HANDLE NatTypeCheckerEventHandler::Arm(uint32_t ms) {
    AddRef();
    VUQ_TIMER_HANDLE timer = m_pTimer->SetTimer(ms, this);
    if (timer == nullptr) Release();
    return timer;
}

// ---------------------------------------------------------------------------
// TCP part with the second NetChecker

void NatTypeCheckerEventHandler::VuqQuorSession_OnConnected(IVuqQuorSession* session, int error) {
    if (error != 0) {
        TcpClosed();
        return;
    }
    Vuq_AutoLock lock(m_lock);
    if (m_bStop) return;
    char ip[32] = {};
    uint16_t port = 0;
    LocalAddress(session, ip, sizeof(ip), &port);
    NetCheckerCmd::SendLogin2(session, ip, port);
}

void NatTypeCheckerEventHandler::VuqQuorSession_OnRecvPacket(IVuqQuorSession* session, _IQuorPacket* packet) {
    wisp::VariantList values;
    if (!NetCheckerCmd::ReadMessage(packet->GetBody(), packet->GetBodyDataLen(), values)) {
        VUQ_LOG(VUQ_LOG_ERROR, "hessian parse error!!, this=%p, pPacket->GetTrID()=%ul, body len=%d", this,
                packet->GetTrID(), packet->GetBodyDataLen());
        session->Close();
        return;
    }
    Vuq_AutoLock lock(m_lock);
    switch (packet->GetTrID()) {
    case NetCheckerCmd::kTrLogin2: {
        NetCheckerCmd::ShortLogin2 info;
        if (!NetCheckerCmd::OnRecv_Netchecker_Login2Short(&info, values)) {
            VUQ_LOG(VUQ_LOG_ERROR, "return false _OnRecv_Netchecker_Login(), this=%p, body len=%d", this,
                    packet->GetBodyDataLen());
            session->Close();
            return;
        }
        m_usNc2Reserved1 = info.usReservedPort1;
        m_usNc2Reserved2 = info.usReservedPort2;
        std::memcpy(m_szTcpPublicIPNc2, info.szPublicIP, sizeof(m_szTcpPublicIPNc2));
        m_usTcpPublicPortNc2 = info.usPublicPort;
        m_strNc2LocalIP = info.strNCLocalIP;
        if (m_bStop) return;
        if (info.version > 2) {
            StartUdpPart();
        } else if (m_pNetChecker != nullptr) {
            NetCheckerCmd::SendPublicAddressCheck(session, m_pNetChecker->GetTicket());
        }
        break;
    }
    case NetCheckerCmd::kTrPublicAddressCheck: {
        if (!NetCheckerCmd::OnRecv_Netchecker_PublicAddressCheck(values, m_szTcpPublicIPNc2, m_usTcpPublicPortNc2)) {
            VUQ_LOG(VUQ_LOG_ERROR, "return false _OnRecv_NetChecker_PublicAddressCheck(), this=%p, body len=%d", this,
                    packet->GetBodyDataLen());
            session->Close();
            return;
        }
        if (!m_bStop) StartUdpPart();
        break;
    }
    default:
        VUQ_LOG(VUQ_LOG_ERROR, "recv unknown Command, this=%p, pPacket->GetTrID()=%d, body len=%d", this,
                packet->GetTrID(), packet->GetBodyDataLen());
        break;
    }
}

void NatTypeCheckerEventHandler::VuqQuorSession_OnClose(IVuqQuorSession*, int) { TcpClosed(); }

void NatTypeCheckerEventHandler::TcpClosed() {
    bool tell = false;
    NetCheckerSession* netChecker = nullptr;
    {
        Vuq_AutoLock lock(m_lock);
        m_bTcpClosed = true;
        if (!m_bStop) {
            m_bStop = true;
            StopLocked();
        }
        if (NoTimerArmed() && !m_bFinishedTold) {
            m_bFinishedTold = tell = true;
            netChecker = m_pNetChecker;
        }
    }
    if (tell && netChecker != nullptr) netChecker->OnNatTestFinished();
    Release();
}

// ---------------------------------------------------------------------------
// UDP part

void NatTypeCheckerEventHandler::StartUdpPart() {
    // Under the lock.
    m_phase = 0;
    VUQ_ASSERT(m_hTimerUDPBlock == NULL);
    m_hTimerUDPBlock = Arm(kUdpBlockMs);
    const std::string nc1 = Nc1UdpAddress();
    const uint16_t nc1Port = m_pNetChecker != nullptr ? m_pNetChecker->GetUdpPort() : 0;
    IOrbalUdpSession* port1 = m_pPort1;
    // The probes go out from a helper thread: this runs on a Quor event and
    // must not hold the worker for the pauses between them.
    AddRef();
    std::thread([this, nc1, nc1Port, port1] {
        for (int i = 0; i < 3; ++i) {
            {
                Vuq_AutoLock lock(m_lock);
                if (m_phase != 0 || m_bStop) break;
            }
            NetCheckerCmd::SendPublicAddressCheck2(nc1.c_str(), nc1Port, port1);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        Release();
    }).detach();
}

void NatTypeCheckerEventHandler::OrbalUdpSession_OnRecvFrom(IOrbalUdpSession* session, OrbalCore::_XMemory* block,
                                                            uint32_t bytes, const char* fromIp, uint16_t fromPort) {
    const uint32_t size = OrbalCore::MemoryPool::GetSize(block);
    OnDatagram(session, static_cast<const uint8_t*>(OrbalCore::MemoryPool::GetData(block)),
               bytes < size ? bytes : size, fromIp, fromPort);
}

void NatTypeCheckerEventHandler::OnDatagram(IOrbalUdpSession* session, const uint8_t* data, uint32_t length,
                                            const char* fromIp, uint16_t fromPort) {
    uint32_t trid = 0;
    wisp::VariantList values;
    const int parsed = NetCheckerCmd::ParseUdpPacket(data, length, &trid, values);
    if (parsed == -1) {
        VUQ_LOG(VUQ_LOG_ERROR, "Wrong UDP Packet");
        return;
    }
    if (parsed == -2) {
        VUQ_LOG(VUQ_LOG_ERROR, "Unknwon Command");
        return;
    }
    if (parsed != 0) {
        VUQ_LOG(VUQ_LOG_ERROR, "hessian parse error!!, this=%p, pPacket->GetTrID()=%ul, body len=%d", this, trid,
                length);
        return;
    }
    const std::string from = fromIp != nullptr ? fromIp : "";
    {
        Vuq_AutoLock lock(m_lock);
        const std::string nc1 = Nc1UdpAddress();
        const uint16_t nc1Port = m_pNetChecker != nullptr ? m_pNetChecker->GetUdpPort() : 0;
        const uint16_t nc1Reserved2 = m_pNetChecker != nullptr ? m_pNetChecker->GetInfo().usReservedPort2 : 0;
        const std::string nc2 = Nc2UdpAddress();
        switch (trid) {
        case NetCheckerCmd::kTrPublicAddressCheck2:
            if (session == m_pPort1) {
                if (from != nc1 || fromPort != nc1Port) {
                    VUQ_LOG(VUQ_LOG_ERROR, "Public2AddressCheck2 From Unknwon Src");
                    return;
                }
                if (!NetCheckerCmd::OnRecv_CL2NCPublicAddressCheck2(m_szPublicIP1Nc1, values, m_usPublicPort1Nc1)) {
                    VUQ_LOG(VUQ_LOG_ERROR, "return false OnRecv_CL2NCPublicAddressCheck2(), this=%p, body len=%d",
                            this, length);
                    return;
                }
                if (m_bStop || m_phase != 0) return;
                m_phase = 1;
                NetCheckerCmd::SendPublicAddressCheck2(nc1.c_str(), nc1Port, m_pPort2);
                NetCheckerCmd::SendPublicAddressCheck2(nc2.c_str(), m_usNc2Reserved1, m_pPort2);
                if (m_pNetChecker != nullptr)
                    NetCheckerCmd::SendUdpMsgRequest(m_pNetChecker->GetQuorSession(), nc1Reserved2,
                                                     m_pNetChecker->GetTicket(), m_szPublicIP1Nc1,
                                                     m_usPublicPort1Nc1);
                NetCheckerCmd::SendUdpMsgRequest(m_pSession, m_usNc2Reserved2,
                                                 m_pNetChecker != nullptr ? m_pNetChecker->GetTicket()
                                                                          : wisp::Variant(),
                                                 m_szPublicIP1Nc1, m_usPublicPort1Nc1);
                m_hTimerNATTypeChecker = Arm(kCrossCheckMs);
            } else if (session == m_pPort2) {
                if (m_phase != 1 || m_bStop) return;
                bool ok = true;
                if (from == nc1 && fromPort == nc1Port) {
                    ok = NetCheckerCmd::OnRecv_CL2NCPublicAddressCheck2(m_szPublicIP2Nc1, values, m_usPublicPort2Nc1);
                } else if (from == nc2 && fromPort == m_usNc2Reserved1) {
                    ok = NetCheckerCmd::OnRecv_CL2NCPublicAddressCheck2(m_szPublicIP2Nc2, values, m_usPublicPort2Nc2);
                } else {
                    VUQ_LOG(VUQ_LOG_ERROR, "PUBLIC_ADDRESS_CHECK2 from Unknown Src");
                }
                if (!ok)
                    VUQ_LOG(VUQ_LOG_ERROR, "return false OnRecv_CL2NCPublicAddressCheck2(), this=%p, body len=%d",
                            this, length);
            }
            return;
        case NetCheckerCmd::kTrUdpMessageRequest:
            if (m_phase != 1 || m_bStop) return;
            if (from == nc1 && fromPort == nc1Reserved2) {
                m_bNc1Message = true;
            } else if (from == nc2 && fromPort == m_usNc2Reserved2) {
                m_bNc2Message = true;
            } else {
                VUQ_LOG(VUQ_LOG_ERROR, "Netchecker_udpmsgrequest ack from Unknwon src , this=%p, body len=%d", this,
                        length);
            }
            return;
        case NetCheckerCmd::kTrHairpin1:
            if (from != m_szPublicIP2Nc1 || fromPort != m_usPublicPort2Nc1) {
                VUQ_LOG(VUQ_LOG_ERROR, "Hairpin1 from Unknwon src");
                return;
            }
            if (m_phase != 2 || m_bStop) return;
            if (m_hTimerHairpin1 != nullptr) m_pTimer->KillTimer(m_hTimerHairpin1);
            m_hairpin = 1;
            break;
        case NetCheckerCmd::kTrHairpin2: {
            const bool same2 = from == m_szPublicIP2Nc1 && fromPort == m_usPublicPort2Nc1;
            const bool port1Moved = from != m_szPublicIP1Nc1 && fromPort == m_usPublicPort1Nc1;
            if (!same2 && !port1Moved) {
                VUQ_LOG(VUQ_LOG_ERROR, "Hairpin2 from Unknwon src");
                return;
            }
            if (m_phase != 3 || m_bStop) return;
            if (m_hTimerHairpin2 != nullptr) m_pTimer->KillTimer(m_hTimerHairpin2);
            m_hairpin = 2;
            break;
        }
        default:
            return;
        }
        // A hairpin probe arrived: the test is over.
        m_phase = 4;
        Classify();
    }
}

void NatTypeCheckerEventHandler::Classify() {
    // Under the lock. The result goes to the session from here: the session
    // calls its owner outside its own lock.
    int code = 30;
    if (m_bUdpBlocked) {
        code = 50;
    } else if (std::strcmp(m_szPublicIP2Nc1, m_szPublicIP2Nc2) != 0 || m_szPublicIP2Nc2[0] == '\0' ||
               m_usPublicPort2Nc1 != m_usPublicPort2Nc2) {
        code = 40;
    } else if (m_bNc2Message) {
        code = 10;
    } else if (m_bNc1Message) {
        code = 20;
    }
    const int hairpin = m_hairpin;
    char ip[32];
    std::memcpy(ip, m_szTcpPublicIPNc2, sizeof(ip));
    const uint16_t port = m_usTcpPublicPortNc2;
    NetCheckerSession* netChecker = m_pNetChecker;
    m_bStop = true;
    StopLocked();
    if (netChecker != nullptr) {
        // Hand it over without this lock: the session takes its own.
        m_lock.Leave();
        netChecker->OnNatTestResult(code, hairpin, ip, port);
        m_lock.Enter();
    }
}

void NatTypeCheckerEventHandler::VuqTimer_OnTimeout(VUQ_TIMER_HANDLE timer) {
    Vuq_AutoLock lock(m_lock);
    if (timer == m_hTimerNATTypeChecker) {
        if (!m_bStop) {
            m_phase = 2;
            m_hTimerHairpin1 = Arm(kHairpinMs);
            NetCheckerCmd::SendHairpin("HAIRPIN1", NetCheckerCmd::kTrHairpin1, m_szPublicIP1Nc1, m_usPublicPort1Nc1,
                                       m_pPort2);
        }
    } else if (timer == m_hTimerHairpin1) {
        if (!m_bStop && m_phase == 2) {
            m_phase = 3;
            m_hTimerHairpin2 = Arm(kHairpinMs);
            NetCheckerCmd::SendHairpin("HAIRPIN2", NetCheckerCmd::kTrHairpin2, m_szPublicIP2Nc1, m_usPublicPort2Nc1,
                                       m_pPort1);
            NetCheckerCmd::SendHairpin("HAIRPIN2", NetCheckerCmd::kTrHairpin2, m_szPublicIP1Nc1, m_usPublicPort1Nc1,
                                       m_pPort2);
        }
    } else if (timer == m_hTimerHairpin2) {
        if (!m_bStop && m_phase == 3) {
            m_phase = 4;
            Classify();
        }
    } else if (timer == m_hTimerUDPBlock) {
        if (!m_bStop && m_phase == 0) {
            m_bUdpBlocked = true;
            m_phase = 4;
            Classify();
        }
    }
    m_pTimer->KillTimer(timer);
}

void NatTypeCheckerEventHandler::VuqTimer_OnKilled(VUQ_TIMER_HANDLE timer) {
    bool tell = false;
    NetCheckerSession* netChecker = nullptr;
    {
        Vuq_AutoLock lock(m_lock);
        if (timer == m_hTimerUDPBlock) {
            m_hTimerUDPBlock = nullptr;
        } else if (timer == m_hTimerNATTypeChecker) {
            m_hTimerNATTypeChecker = nullptr;
        } else if (timer == m_hTimerHairpin1) {
            m_hTimerHairpin1 = nullptr;
        } else if (timer == m_hTimerHairpin2) {
            m_hTimerHairpin2 = nullptr;
        } else {
            VUQ_ASSERT(false);
        }
        if (NoTimerArmed() && m_bTcpClosed && !m_bFinishedTold) {
            m_bFinishedTold = tell = true;
            netChecker = m_pNetChecker;
        }
    }
    if (tell && netChecker != nullptr) netChecker->OnNatTestFinished();
    Release();
}
