// LogSender: sends the endpoint's network report once, as one request to the
// log-gathering server (Logsheaf), and closes the connection on the first
// bytes of the answer:
//
//   "GET /" page "?" key "=" value ("&" key "=" value)* "\r\n\r\n\r\n"
//
// No HTTP version or header follows the query. Entries come in the order of
// the report map; booleans and ints are written in decimal, texts
// percent-encoded (every byte but letters, digits and "-._~"), so that a
// value with "&", blanks or line ends cannot change the request; any other
// type is written "unknowntype". Reference counted (1 at creation); the
// connection holds one more reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "vuqorbaladapter/OrbalConnector.h"
#include "wisp/VariantMap.h"

class _ILogSenderEvents {
public:
    // The report is over (sent or failed); the owner drops its reference.
    virtual void LogSender_OnDone() = 0;

protected:
    virtual ~_ILogSenderEvents() = default;
};

// What the NAT test found, for the report.
struct ZarikNetworkReport {
    int udpNat = 0;
    int hairpin = 0;
    bool tcpInbound = false;
    bool upnpEnabled = false;
    bool tcpSymmetric = false;
    std::string privateIp;
    std::string defaultGateway;
    int privatePort = 0;
    int publicPort = 0;
};

class LogSender final : public _IOrbalConnectResultHandler, public _IOrbalSessionEvents {
public:
    // The page asked for when the NetChecker names none.
    static constexpr const char* kDefaultPage = "zarik.html";
    static constexpr uint16_t kDefaultLogsheafPort = 11101;

    explicit LogSender(_ILogSenderEvents* owner) : m_pOwner(owner) {}

    // The report map: udpnat, hairpin, TCPInbound, UPnPenabled,
    // TCPIsSymmetric, PrivateIP, defaultGW, PrivatePort, PublicPort, and
    // svcCode / userId split from the user text "<code>|<id>" ("UNK" for a
    // missing part).
    static void BuildReport(const ZarikNetworkReport& report, const std::string& userText, wisp::VariantMap* map);
    static std::string BuildRequest(const char* page, const wisp::VariantMap& map);
    static std::string PercentEncode(const char* text, size_t length, bool keepSlash);

    // Connects to host:port and sends the request; false (nothing started)
    // when the connector refuses.
    bool Start(IOrbalConnector* connector, const wisp::VariantMap& map, const char* host, uint16_t port,
               const char* page);
    // The connect request while it runs (null once its result came).
    OrbalConnectItem* GetItem() const { return m_hItem.load(); }
    IOrbalConnector* GetConnector() const { return m_pConnector; }
    // Closes the connection when there is one.
    void CloseSession();
    const std::string& GetRequest() const { return m_strRequest; }

    long AddRef() { return ++m_lRefCount; }
    long Release();

    void OrbalConnector_OnConnectResult(IOrbalConnector* connector, OrbalConnectItem* item, IOrbalSession* session,
                                        int code) override;
    int OrbalSession_OnRecv(IOrbalSession* session) override;
    void OrbalSession_OnClose(IOrbalSession* session, int error) override;
    void OrbalSession_OnSent(IOrbalSession*) override {}

private:
    ~LogSender() override;

    std::atomic<long> m_lRefCount{1};
    std::string m_strRequest;
    IOrbalConnector* m_pConnector = nullptr;
    std::atomic<OrbalConnectItem*> m_hItem{nullptr};
    std::atomic<bool> m_bStarted{false};
    std::atomic<IOrbalSession*> m_pSession{nullptr};
    _ILogSenderEvents* m_pOwner;
};
