#include "zarik/LogSender.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "VuqBase/Vuq_Codec.h"
#include "VuqBase/Vuq_Log.h"

namespace {

void PutInt(wisp::VariantMap* map, const char* key, int32_t value) { map->Insert(wisp::Variant(key), wisp::Variant(value)); }
void PutBool(wisp::VariantMap* map, const char* key, bool value) { map->Insert(wisp::Variant(key), wisp::Variant(value)); }
void PutText(wisp::VariantMap* map, const char* key, const std::string& value) {
    map->Insert(wisp::Variant(key), wisp::Variant(value.c_str()));
}

}  // namespace

LogSender::~LogSender() {
    IOrbalSession* session = m_pSession.exchange(nullptr);
    if (session != nullptr) {
        session->SetEvents(nullptr);
        session->Release();
    }
}

long LogSender::Release() {
    const long left = --m_lRefCount;
    if (left == 0) delete this;
    return left;
}

void LogSender::BuildReport(const ZarikNetworkReport& report, const std::string& userText, wisp::VariantMap* map) {
    std::string serviceCode = "UNK";
    std::string userId = "UNK";
    const size_t bar = userText.find('|');
    if (bar != std::string::npos) {
        if (bar > 0) serviceCode = userText.substr(0, bar);
        userId = userText.substr(bar + 1);
    }
    PutInt(map, "udpnat", report.udpNat);
    PutInt(map, "hairpin", report.hairpin);
    PutBool(map, "TCPInbound", report.tcpInbound);
    PutBool(map, "UPnPenabled", report.upnpEnabled);
    PutBool(map, "TCPIsSymmetric", report.tcpSymmetric);
    PutText(map, "PrivateIP", report.privateIp);
    PutText(map, "defaultGW", report.defaultGateway);
    PutInt(map, "PrivatePort", report.privatePort);
    PutInt(map, "PublicPort", report.publicPort);
    PutText(map, "svcCode", serviceCode);
    PutText(map, "userId", userId);
}

std::string LogSender::PercentEncode(const char* text, size_t length, bool keepSlash) {
    // The unreserved characters pass; the page name keeps its folder slashes.
    return Vuq::UrlEncode(text, static_cast<int>(length), keepSlash ? "~/" : "~");
}

std::string LogSender::BuildRequest(const char* page, const wisp::VariantMap& map) {
    const std::string pageText = page != nullptr ? page : "";
    std::string request = "GET /" + PercentEncode(pageText.data(), pageText.size(), true) + "?";
    bool first = true;
    wisp::VariantMap::Iterator it(map);
    while (it.Next()) {
        const wisp::Variant& key = it.GetKey();
        const wisp::Variant& value = it.GetValue();
        if (!first) request += '&';
        first = false;
        const char* keyText = key.GetString();
        request += keyText != nullptr ? std::string(keyText, key.GetDataSize()) : std::string();
        request += '=';
        switch (value.GetType()) {
            case wisp::Variant::TYPE_BOOL: request += value.GetBool() ? "1" : "0"; break;
            case wisp::Variant::TYPE_INT: request += std::to_string(value.GetInt()); break;
            case wisp::Variant::TYPE_STRING:
                request += PercentEncode(value.GetString(), value.GetDataSize(), false);
                break;
            default: request += "unknowntype"; break;
        }
    }
    request += "\r\n\r\n\r\n";
    return request;
}

bool LogSender::Start(IOrbalConnector* connector, const wisp::VariantMap& map, const char* host, uint16_t port,
                      const char* page) {
    VUQ_ASSERT(m_pConnector == NULL);
    VUQ_ASSERT(map.GetCount() > 0);
    VUQ_ASSERT(host != NULL);
    VUQ_ASSERT(page != NULL);
    if (connector == nullptr || host == nullptr) return false;
    m_pConnector = connector;
    m_strRequest = BuildRequest(page != nullptr ? page : kDefaultPage, map);
    AddRef();  // the connection's
    OrbalConnectItem* item = connector->Connect(host, port, this, NORMAL_SERVER);
    if (item == nullptr) {
        Release();
        return false;
    }
    m_hItem = item;
    m_bStarted = true;
    return true;
}

void LogSender::CloseSession() {
    IOrbalSession* session = m_pSession.load();
    if (session != nullptr) session->Close();
}

void LogSender::OrbalConnector_OnConnectResult(IOrbalConnector*, OrbalConnectItem* item, IOrbalSession* session,
                                               int code) {
    // The result may come before Start has stored the request handle.
    while (!m_bStarted.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (code != 0 || session == nullptr) {
        if (code == 0) VUQ_ASSERT(session != NULL);
        m_hItem = nullptr;
        if (m_pOwner != nullptr) m_pOwner->LogSender_OnDone();
        Release();
        return;
    }
    if (m_hItem.load() != item) Vuq_Assert("m_hItem == hItem", __FILE__, __LINE__);
    m_hItem = nullptr;
    session->AddRef();
    m_pSession = session;
    session->SetEvents(this);
    session->Send(m_strRequest.data(), static_cast<int>(m_strRequest.size()));
}

int LogSender::OrbalSession_OnRecv(IOrbalSession* session) {
    if (session != m_pSession.load()) Vuq_Assert("m_pSession == pSession", __FILE__, __LINE__);
    // Any answer ends the report.
    session->Close();
    return 0;
}

void LogSender::OrbalSession_OnClose(IOrbalSession*, int) {
    if (m_pOwner != nullptr) m_pOwner->LogSender_OnDone();
    Release();
}
