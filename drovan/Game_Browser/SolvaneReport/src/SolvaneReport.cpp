#include "SolvaneReport/SolvaneReport.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "SolvaneCommon/SolvaneCommon.h"
#include "SolvaneProxy/ServiceProxy.h"
#include "SolvaneProxy/SolvaneProxy.h"
#include "plat/inet.h"
#include "plat/registry.h"

namespace solvane::report {
namespace {

constexpr size_t kMaxField = 255;
constexpr size_t kMaxAgent = 259;
constexpr size_t kMaxObjectPath = 1023;

Channel g_channels[2];

struct Default {
    const char* setting;
    const char* host;
};

// Built-in report hosts; every one can be replaced by its setting.
constexpr Default kDefaults[] = {
    {"Kelvo1Real", "log.pelmora.kr"},      {"Kelvo1Alpha", "log.pelmora.kr"},
    {"Kelvo1Beta", "log.pelmora.kr"},      {"Kelvo2Real", "kelvo.pelmora.com"},
    {"Kelvo2Alpha", "kelvo-alpha.pelmora.com"}, {"Kelvo2Beta", "kelvo-beta.pelmora.com"},
    {"Kelvo3Real", "log.pelmora.jp"},      {"Kelvo3Alpha", "log-alpha.pelmora.jp"},
    {"Kelvo3Beta", "log.pelmora.jp"},      {"Kelvo4Real", "stat.pelmora.cn"},
    {"Kelvo4Alpha", "stat.pelmora.cn"},    {"Kelvo4Beta", "stat.pelmora.cn"},
    {"Tirn1", "tirn.pelmora.kr"},          {"Tirn2", "tirn.pelmora.com"},
    {"UsDomain", "pelmora.com"},
};

std::string Setting(const char* name) {
    if (auto value = plat::reg::GetString(plat::reg::kCurrentUser, kSettingsKey, name); value && !value->empty())
        return *value;
    for (const auto& entry : kDefaults)
        if (std::strcmp(entry.setting, name) == 0) return entry.host;
    return {};
}

void SetChannel(Channel& channel, const std::string& hostSetting, std::string path, uint16_t port) {
    std::string host = hostSetting;
    if (auto colon = host.rfind(':'); colon != std::string::npos) {
        unsigned long value = std::strtoul(host.c_str() + colon + 1, nullptr, 10);
        if (value > 0 && value <= 65535) port = static_cast<uint16_t>(value);
        host.resize(colon);
    }
    if (host.size() > kMaxField) host.resize(kMaxField);
    if (path.size() > kMaxField) path.resize(kMaxField);
    channel.host = std::move(host);
    channel.path = std::move(path);
    channel.port = port;
    channel.ready = true;
}

int ChannelIndex(const char* name) {
    if (name == nullptr) return -1;
    if (std::strcmp(name, "Kelvo") == 0) return 0;
    if (std::strcmp(name, "Tirn") == 0) return 1;
    return -1;
}

}  // namespace

Channel ChannelState(int index) { return g_channels[index]; }
void ResetChannels() {
    g_channels[0] = Channel{};
    g_channels[1] = Channel{};
}

}  // namespace solvane::report

using namespace solvane::report;

extern "C" __attribute__((visibility("default"))) int32_t InitReport(int32_t serviceCode) {
    const int environment = serviceCode & 0xF00;
    const int site = serviceCode & 0xFF;
    const char* envName = environment == 0x200 ? "Real" : environment == 0x100 ? "Alpha"
                        : environment == 0x300 ? "Beta" : nullptr;
    static const struct {
        const char* path;
        uint16_t port;
    } kKelvo[] = {{"/log.html?", 80}, {"/kelvo/post.php?", 80}, {"/post.php?", 10080}, {"quedRixPost.tarvik?", 80}};
    if (envName != nullptr && site >= 1 && site <= 4) {
        char name[32];
        std::snprintf(name, sizeof(name), "Kelvo%d%s", site, envName);
        SetChannel(g_channels[0], Setting(name), kKelvo[site - 1].path, kKelvo[site - 1].port);
    }
    if (site == 1) {
        SetChannel(g_channels[1], Setting("Tirn1"), "/u{client://pelmora/totallauncher/execute}?", 0);
    } else if (site == 2) {
        SetChannel(g_channels[1], Setting("Tirn2"), "/u{client://" + Setting("UsDomain") + "/totallauncher/execute}?", 0);
    }
    return 0;
}

extern "C" __attribute__((visibility("default"))) int32_t SendReport(const char* channelName, const char* query) {
    const int index = ChannelIndex(channelName);
    if (index < 0) return -1;
    const Channel channel = g_channels[index];
    if (!channel.ready) return -2;
    std::string agent = std::string(channelName) + "Log";
    if (agent.size() > kMaxAgent) agent.resize(kMaxAgent);
    const std::string_view record = query != nullptr ? query : "";
    // CR, LF and other control bytes would bend the request: not sent.
    for (unsigned char c : record) {
        if (c < 0x20 || c == 0x7f) return -3;
    }
    // On Windows a longer path is cut by its fixed buffer; a cut record is
    // a wrong record, so it is not sent.
    if (channel.path.size() + record.size() > kMaxObjectPath) return -3;
    // What a query may not hold is encoded, so that the record arrives
    // whole (a "#" no longer ends it, a blank no longer breaks the request).
    const std::string objectPath = channel.path + plat::inet::EscapeQuery(record);
    plat::inet::Session::Options options;
    options.agent = agent;
    options.access = plat::inet::Access::kPreconfigured;
    options.timeouts = {10000, 10000, 10000};
    plat::inet::Session session(options);
    plat::inet::Endpoint endpoint;
    endpoint.scheme = "http";
    endpoint.host = channel.host;
    endpoint.port = channel.port;
    plat::inet::Request request(session, endpoint, "GET", objectPath, plat::inet::kFlagNoCacheWrite);
    return request.Send() ? 0 : -3;
}

// --- the "solvanereport" service ---------------------------------------------

namespace {

class ReportReceiver : public ISolvaneMessageReceiver {
public:
    SolvaneReturnCode OnReceiveMessage(ISolvaneMessage* message) override {
        char service[32] = {};
        char name[32] = {};
        message->GetServiceName(service, sizeof(service));
        message->GetMessageName(name, sizeof(name));
        if (proxy_.OnRuntimeMessage(service, name, message)) return SOLVANE_RETURN_OK;
        if (std::strcmp(service, "solvanereport") != 0) return SOLVANE_RETURN_OK;
        if (std::strcmp(name, "reportinit") == 0) {
            uint32_t code = 0;
            if (SolvaneSucceeded(message->GetDword("servicecode", &code))) {
                InitReport(static_cast<int32_t>(code));
            } else {
                DbgOutput("solvanereport: reportinit without servicecode\n");
            }
        } else if (std::strcmp(name, "reportsend") == 0) {
            const char* server = nullptr;
            const char* record = nullptr;
            message->GetString("servername", &server);
            message->GetString("reportstring", &record);
            int32_t result = SendReport(server != nullptr ? server : "", record != nullptr ? record : "");
            if (result != 0) DbgOutput("solvanereport: SendReport(%s) failed: %d\n", server ? server : "", result);
        }
        return SOLVANE_RETURN_OK;
    }
    void AdoptProxy(ISolvaneProxy* proxy) { proxy_.Adopt(proxy); }

private:
    SolvaneServiceProxy proxy_;
};

ReportReceiver g_receiver;

}  // namespace

extern "C" __attribute__((visibility("default"))) uint32_t ExecuteService() {
    SetLogFromRegistry("solvanereport");
    ISolvaneProxy* proxy = nullptr;
    SolvaneReturnCode status = ConnectSolvaneServiceA(&proxy, "solvanereport", &g_receiver);
    if (!SolvaneSucceeded(status)) {
        ShowSolvaneErrorMessage(status);
        return status;
    }
    g_receiver.AdoptProxy(proxy);
    proxy->Wait();
    return SOLVANE_RETURN_OK;
}

ISolvaneMessageReceiver* solvane::report::ServiceReceiver(ISolvaneProxy* proxy) {
    g_receiver.AdoptProxy(proxy);
    return &g_receiver;
}
