#include "zarik/NetCheckerGetAddressSession.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "VuqBase/Vuq_Error.h"
#include "VuqBase/Vuq_Log.h"

bool ZarikLocalAddressOf(IVuqQuorSession* session, char* ip, uint32_t capacity, uint16_t* port);

NetCheckerGetAddressSession::~NetCheckerGetAddressSession() {
    while (m_bRunning) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (m_pSession != nullptr) m_pSession->Release();
}

long NetCheckerGetAddressSession::Release() {
    const long count = --m_nRef;
    if (count == 0) delete this;
    return count;
}

void NetCheckerGetAddressSession::Note(const char* text) {
    Vuq_AutoLock lock(m_lock);
    m_log += text;
}

std::string NetCheckerGetAddressSession::GetLog() {
    Vuq_AutoLock lock(m_lock);
    return m_log;
}

bool NetCheckerGetAddressSession::Start(const char* host, uint16_t port, IOrbalConnector* connector) {
    if (host == nullptr || connector == nullptr) return false;
    m_bRunning = true;
    char line[96];
    std::snprintf(line, sizeof(line), "Start(%.40s:%d)\n", host, port);
    Note(line);
    m_pSession = VuqQuorSession::Create();
    if (m_pSession != nullptr) {
        m_pSession->SetEvents(this);
        AddRef();
        if (m_pSession->Connect(host, port, connector, 0, 0, true)) return true;
        Release();
    }
    std::snprintf(line, sizeof(line), "m_pVuqQuorSession->Connect() fail. Vuq::GetLastError()=%d\n",
                  Vuq::GetLastError());
    Note(line);
    m_bRunning = false;
    return false;
}

void NetCheckerGetAddressSession::Close() {
    {
        Vuq_AutoLock lock(m_lock);
        m_bClosing = true;
        m_log += "Close Called\n";
    }
    if (m_bRunning && m_pSession != nullptr) m_pSession->Close();
}

void NetCheckerGetAddressSession::VuqQuorSession_OnConnected(IVuqQuorSession* session, int error) {
    if (error != 0) {
        m_bRunning = false;
        m_pOwner->NetCheckerAddressSession_OnJobDone(error);
        Release();
        return;
    }
    ZarikLocalAddressOf(session, m_szPrivateIP, sizeof(m_szPrivateIP), &m_usPrivatePort);
    Note("Connected\n");
    m_ticket = wisp::Variant();
    NetCheckerCmd::SendLogin2(session, m_szPrivateIP, m_usPrivatePort);
}

void NetCheckerGetAddressSession::VuqQuorSession_OnRecvPacket(IVuqQuorSession* session, _IQuorPacket* packet) {
    wisp::VariantList values;
    const uint32_t length = packet->GetBodyDataLen();
    if (!NetCheckerCmd::ReadMessage(packet->GetBody(), length, values)) {
        VUQ_LOG(VUQ_LOG_ERROR, "hessian parse error!!, this=%p, pPacket->GetTrID()=%ul, body len=%d", this,
                packet->GetTrID(), length);
        session->Close();
        return;
    }
    if (packet->GetTrID() == NetCheckerCmd::kTrLogin2) {
        NetCheckerInfo info;
        if (!NetCheckerCmd::OnRecv_Netchecker_Login2(&info, values)) {
            Note("Login Failed\n");
            VUQ_LOG(VUQ_LOG_ERROR, "return false OnRecv_Netchecker_Login2(), this=%p, body len=%d", this, length);
            session->Close();
            return;
        }
        Note("LoginReceived\n");
        if (info.version < 3) {
            NetCheckerCmd::SendPublicAddressCheck(session, m_ticket);
            return;
        }
        std::memcpy(m_szPublicIP, info.szPublicIP, sizeof(m_szPublicIP));
        m_usPublicPort = info.usPublicPort;
        m_bAddressChecked = true;
        Note("PublicAddressChecked\n");
        m_pOwner->NetCheckerAddressSession_OnJobDone(0);
    } else if (packet->GetTrID() == NetCheckerCmd::kTrPublicAddressCheck) {
        if (!NetCheckerCmd::OnRecv_Netchecker_PublicAddressCheck(values, m_szPublicIP, m_usPublicPort)) {
            Note("Public Address Check Failed\n");
            VUQ_LOG(VUQ_LOG_ERROR, "return false OnRecv_Netchecker_PublicAddressCheck(), this=%p, body len=%d", this,
                    length);
            session->Close();
            return;
        }
        bool closing = false;
        {
            Vuq_AutoLock lock(m_lock);
            closing = m_bClosing;
        }
        if (closing) {
            session->Close();
            return;
        }
        m_bAddressChecked = true;
        Note("PublicAddressChecked\n");
        m_pOwner->NetCheckerAddressSession_OnJobDone(0);
    }
}

void NetCheckerGetAddressSession::VuqQuorSession_OnClose(IVuqQuorSession*, int) {
    Note("OnClosed\n");
    m_bRunning = false;
    if (m_bAddressChecked) {
        m_pOwner->NetCheckerAddressSession_OnClose();
    } else {
        m_pOwner->NetCheckerAddressSession_OnJobDone(-1);
    }
    Release();
}
