// KLPortalBinding: the portal libraries (reports and sign-in) bound at run
// time from the launcher's base folder, and the position logs.
#pragma once

#include <optional>
#include <string>

class CKLArgParser;
namespace plat {
class Module;
}

namespace kl {
inline constexpr int kErrReportLoad = -1001;
inline constexpr int kErrAuthLoad = -1002;
inline constexpr int kErrPartnerLoad = -1003;
inline constexpr int kErrNoAuth = -1044;
inline constexpr int kErrReportExport = -1101;
inline constexpr int kErrAuthExport = -1102;
inline constexpr int kErrPartnerExport = -1103;
inline constexpr int kErrReportNotLoaded = -13211;
// A sign-in call of the portal library answered with a failure.
inline constexpr int kErrAuthFailed = -1202;
}  // namespace kl

class KLPortalBinding {
public:
    explicit KLPortalBinding(CKLArgParser* parser) : parser_(parser) {}

    int PrepareCommonModules();
    int BindPortalLibraries();
    // `folder` is a local folder (BindPortalLibraries resolves the script's
    // base folder on the drives first).
    int LoadPortalLibraries(const std::string& folder, const std::string& gameString);
    int InitAuthentication(const std::string& gameString);
    int InitReport(const std::string& gameCode, int serviceCode, int dumpFlag);
    std::optional<std::string> GetUpdatedGameString();
    int SendPositionLog(const std::string& stage);
    // Adds the folder to the folders bare library names are looked up in.
    static void ExtendSearchPath(const std::string& folder);

    bool HasReport() const { return report_ != nullptr; }
    bool HasAuth() const { return auth_ != nullptr; }
    bool HasPartnerAuth() const { return partnerAuth_ != nullptr; }

private:
    CKLArgParser* parser_;
    std::string updated_;
    plat::Module* report_ = nullptr;
    plat::Module* auth_ = nullptr;
    plat::Module* partnerAuth_ = nullptr;
};
