// The exports of the authentication library other than the refresh controls
// and the getters: initialisation, login cookies from a game string, the
// direct sign-in, the cookie text and the game-string update.
#include <cstdlib>
#include <cstring>

#include "AuthLibrary.h"
#include "PelAuthForClient.h"
#include "plat/errors.h"
#include "plat/thread.h"

namespace pelauth {

namespace http = HttpForClient::PelPubHttp;

AuthLibrary::~AuthLibrary() {
    // A refresh thread still running at unload would outlive the state it
    // uses: stop it first.
    plat::Handle thread;
    {
        std::lock_guard<std::mutex> state(refreshStateLock);
        thread = refreshThread;
        conf.RequestStop();
        if (stopEvent) plat::SetEvent(stopEvent);
    }
    if (refreshHandle.internet) refreshHandle.internet->session.CancelAll();
    if (thread) plat::WaitOne(thread, plat::wait::kInfinite);
}

AuthLibrary& Library() {
    static AuthLibrary library;
    return library;
}

void SetCookies(AuthLibrary& lib, const std::string& text) {
    if (!lib.cookieSet) lib.cookieSet = std::make_unique<LoginCookieSet>();
    lib.cookieSet->SetFromText(text);
}

namespace {

std::string Value(const pmx::CMetpParser& gameString, const char* key) {
    const char* value = nullptr;
    int length = 0;
    if (!gameString.GetValue(key, &value, &length)) return {};
    return value;  // a value is a text up to its first NUL
}

// Copies text with its NUL into the caller's buffer; too small leaves an
// empty text there.
int CopyOut(const std::string& text, char* buffer, int size) {
    if (size <= 0) return PELAUTH_E_BUFFER_TOO_SMALL;
    std::memset(buffer, 0, static_cast<size_t>(size));
    if (text.size() >= static_cast<size_t>(size)) return PELAUTH_E_BUFFER_TOO_SMALL;
    std::memcpy(buffer, text.data(), text.size());
    return PELAUTH_OK;
}

int Initialise(const char* gameId, int serviceCode, bool pathVariant) {
    AuthLibrary& lib = Library();
    if (gameId == nullptr) return PELAUTH_E_ARGUMENT;
    PelLock guard(&lib.lock, -1);
    if (lib.conf.initialised()) return PELAUTH_E_ALREADY_INIT;
    if (!lib.conf.Configure(gameId, serviceCode, pathVariant)) return PELAUTH_E_SETTINGS;
    if (lib.conf.nation() != 3) {
        lib.loginHandle.internet = http::OpenInternet(lib.conf.loginAgent().c_str());
        if (!lib.loginHandle.internet) return PELAUTH_E_LOGIN_OPEN;
        lib.loginHandle.connection = http::Connect(lib.loginHandle.internet.get(), lib.conf.loginHost().c_str());
        if (!lib.loginHandle.connection) return PELAUTH_E_LOGIN_CONNECT;
    }
    lib.refreshHandle.internet = http::OpenInternet(lib.conf.refreshAgent().c_str());
    if (!lib.refreshHandle.internet) return PELAUTH_E_REFRESH_OPEN;
    lib.refreshHandle.connection = http::Connect(lib.refreshHandle.internet.get(), lib.conf.refreshHost().c_str());
    if (!lib.refreshHandle.connection) return PELAUTH_E_REFRESH_CONNECT;
    return PELAUTH_OK;
}

// Cookie names of sites 1 and 3 that GetAuthString hands out, in no order.
bool KnownCookie(int nation, const std::string& name) {
    static const char* const kSite1[] = {"pmDomain", "login", "PM_LOGIN", "PM_CP_LOGIN", "PM_JS", "CAT"};
    static const char* const kSite3[] = {"login", "loginstatus", "pmDomain", "scmip", "CK%5FCS"};
    if (nation == 1) {
        for (const char* known : kSite1) if (name == known) return true;
    } else if (nation == 3) {
        for (const char* known : kSite3) if (name == known) return true;
    }
    return false;
}

}  // namespace

std::string BuildGameStringCookies(int nation, int serviceType, const pmx::CMetpParser& gs) {
    auto v = [&gs](const char* key) { return Value(gs, key); };
    switch (nation) {
    case 1:
        return "pmDomain=" + v("pub1e") + "; login=" + v("pub2e") + "; PM_LOGIN=" + v("pub3e") +
               "; PM_CP_LOGIN=" + v("pub4e") + "; PM_JS=" + v("pub5e") + "; CAT=Y";
    case 2:
        if (serviceType == service::kReal) return std::string(kSite2LoginCookie) + "=" + v("pub1e") + ";";
        if (serviceType == service::kAlpha) return std::string(kSite2AlphaLoginCookie) + "=" + v("pub1e") + ";";
        return {};
    case 3:
        return "login=" + v("pub1e") + "; loginstatus=" + v("pub2e") + "; pmDomain=" + v("pub3e") +
               "; scmip=" + v("pub4e") + "; CK%5FCS=" + v("pub6e");
    default:
        return {};
    }
}

const char* CookieKey(int nation, int serviceType, const std::string& name) {
    struct Entry {
        const char* cookie;
        const char* key;
    };
    static const Entry kSite1[] = {{"pmDomain", "pub1e"}, {"login", "pub2e"},  {"PM_LOGIN", "pub3e"},
                                   {"PM_CP_LOGIN", "pub4e"}, {"PM_JS", "pub5e"}, {"CAT", "pub6e"}};
    static const Entry kSite3[] = {{"login", "pub1e"}, {"loginstatus", "pub2e"}, {"pmDomain", "pub3e"},
                                   {"scmip", "pub4e"}, {"CK%5FCS", "pub6e"}};
    if (nation == 1) {
        for (const Entry& e : kSite1) if (name == e.cookie) return e.key;
    } else if (nation == 3) {
        for (const Entry& e : kSite3) if (name == e.cookie) return e.key;
    } else if (nation == 2) {
        const char* login = serviceType == service::kReal ? kSite2LoginCookie : kSite2AlphaLoginCookie;
        if (name == login) return "pub1e";
    }
    return nullptr;
}

}  // namespace pelauth

using pelauth::AuthLibrary;
using pelauth::Library;
using pelauth::PelLock;
namespace http = HttpForClient::PelPubHttp;

extern "C" {

PELAUTH_API int PelAuthInit(const char* gameId, int serviceCode) {
    return pelauth::Initialise(gameId, serviceCode, false);
}

PELAUTH_API int PelAuthInitGameString(const char* gameString) {
    if (gameString == nullptr) return PELAUTH_E_ARGUMENT;
    pmx::CMetpParser gs(gameString);
    int serviceCode = 0;
    if (!gs.GetIntValue("pub10e", &serviceCode)) return PELAUTH_E_SERVICE_MISSING;
    if (!gs.HasKey("k22e")) return PELAUTH_E_GAME_ID_MISSING;
    std::string jidType = pelauth::Value(gs, "jidType");
    if (!jidType.empty() && jidType[0] == '1') {
        if (!gs.HasKey("mbrAccId")) return PELAUTH_E_GAME_ID_MISSING;
        return pelauth::Initialise(pelauth::Value(gs, "mbrAccId").c_str(), serviceCode, true);
    }
    return pelauth::Initialise(pelauth::Value(gs, "k22e").c_str(), serviceCode, false);
}

PELAUTH_API int PelAuthForClientGameString(const char* gameString) {
    if (gameString == nullptr) return PELAUTH_E_ARGUMENT;
    AuthLibrary& lib = Library();
    if (!lib.conf.initialised()) return PELAUTH_E_NOT_INIT;
    pmx::CMetpParser gs(gameString);
    // A text that is no game string would make cookies with empty values.
    if (!gs.parsed() || gs.form() != pmx::CMetpParser::kFormText) return PELAUTH_E_COOKIE_SET;
    std::string line = pelauth::BuildGameStringCookies(lib.conf.nation(), lib.conf.serviceType(), gs);
    PelLock guard(&lib.lock, -1);
    pelauth::SetCookies(lib, line);
    return PELAUTH_OK;
}

PELAUTH_API int PelAuthForClientDirect(const char* memberId, const char* password) {
    if (memberId == nullptr || password == nullptr) return PELAUTH_E_ARGUMENT;
    AuthLibrary& lib = Library();
    if (!lib.conf.initialised()) return PELAUTH_E_NOT_INIT;
    if (lib.conf.nation() == 3) return PELAUTH_E_NO_DIRECT_LOGIN;
    // Member id and password travel percent-encoded so that they cannot
    // change the request; they are never logged.
    std::vector<std::string> args = {http::EncodeQueryValue(memberId), http::EncodeQueryValue(password)};
    if (lib.conf.nation() == 2) {
        PelLock guard(&lib.lock, -1);
        args.push_back(http::EncodeQueryValue(lib.conf.gameId()));
    }
    std::string path = pelauth::FormatPath(lib.conf.loginPath(), args);
    lib.loginHandle.request.reset();
    lib.loginHandle.request = http::OpenRequest(lib.loginHandle.connection.get(), "GET", path.c_str());
    if (!lib.loginHandle.request) return PELAUTH_E_REQUEST_OPEN;
    if (!http::Send(lib.loginHandle.request.get())) return PELAUTH_E_REQUEST_SEND;
    std::string answer;
    http::ReadText(lib.loginHandle.request.get(), pelauth::kAnswerBytes, &answer);
    std::string codeText = answer.substr(0, answer.find('|')).substr(0, 255);
    int code = std::atoi(codeText.c_str());
    if (code == 0) return 1;
    if (code != 1) return code;
    PelLock guard(&lib.lock, -1);
    std::string cookies;
    http::GetCookies(lib.conf.cookieAddress().c_str(), &cookies);
    if (cookies.size() > pelauth::kAnswerBytes) cookies.resize(pelauth::kAnswerBytes);
    pelauth::SetCookies(lib, cookies);
    return PELAUTH_OK;
}

PELAUTH_API int GetAuthString(char* buffer, int size) {
    if (buffer == nullptr) return PELAUTH_E_ARGUMENT;
    AuthLibrary& lib = Library();
    if (!lib.conf.initialised()) return PELAUTH_E_NOT_INIT;
    PelLock guard(&lib.lock, -1);
    std::string text;
    int nation = lib.conf.nation();
    if (lib.cookieSet) {
        if (nation == 1 || nation == 3) {
            for (const auto& [name, value] : lib.cookieSet->pairs()) {
                if (pelauth::KnownCookie(nation, name)) text += name + "=" + value + "; ";
            }
        } else {
            text = lib.cookieSet->text();
        }
    }
    return pelauth::CopyOut(text, buffer, size);
}

PELAUTH_API int UpdateGameString(const char* gameString, char* buffer, int size) {
    if (gameString == nullptr || buffer == nullptr) return PELAUTH_E_ARGUMENT;
    AuthLibrary& lib = Library();
    if (!lib.conf.initialised()) return PELAUTH_E_NOT_INIT;
    pmx::CMetpParser gs(gameString);
    {
        PelLock guard(&lib.lock, -1);
        if (lib.cookieSet) {
            for (const auto& [name, value] : lib.cookieSet->pairs()) {
                const char* key = pelauth::CookieKey(lib.conf.nation(), lib.conf.serviceType(), name);
                if (key != nullptr) gs.SetValue(key, value.c_str());
            }
        }
    }
    const char* text = nullptr;
    int length = 0;
    std::string rendered;
    if (gs.GetText(&text, &length)) rendered.assign(text, static_cast<size_t>(length));
    return pelauth::CopyOut(rendered, buffer, size);
}

PELAUTH_API int PelAuthRegisterWebPageURL(const char* indexPage, const char* startPage) {
    if (indexPage == nullptr || startPage == nullptr) return 1;
    AuthLibrary& lib = Library();
    if (!lib.conf.initialised()) return PELAUTH_E_NOT_INIT;
    PelLock guard(&lib.lock, -1);
    int site = lib.conf.nation();
    std::string gameId = lib.conf.gameId();
    lib.conf.PageRemove(site, gameId);
    lib.conf.PageAdd(site, gameId, indexPage, startPage);
    return PELAUTH_OK;
}

PELAUTH_API int PelAuthChangeRegisteredGameID(const char* gameId) {
    if (gameId == nullptr) return PELAUTH_E_ARGUMENT;
    AuthLibrary& lib = Library();
    PelLock guard(&lib.lock, -1);
    lib.conf.SetGameId(gameId);
    return PELAUTH_OK;
}

}  // extern "C"
