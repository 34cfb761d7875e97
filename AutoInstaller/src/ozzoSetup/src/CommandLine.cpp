#include "ozzosetup/CommandLine.h"

#include <cctype>
#include <cstdlib>

#include "drovan/xml/XmlDocument.h"
#include "pelmgr/Download.h"
#include "pelmgr/SetupLog.h"
#include "pelmgr/SetupSettings.h"
#include "plat/registry.h"

namespace ozzosetup {
namespace {

// The text of /PARAM/<name>/ when the document has it.
bool ReadParam(const drovan::xml::Element& root, const char* name, std::string* out) {
    if (!root || root.Name() != "PARAM") return false;
    drovan::xml::Element e = root.Child(name);
    if (!e) return false;
    *out = e.Text().value_or(std::string());
    return true;
}

// A decimal integer as atoi reads it: leading blanks, a sign, digits; no
// number gives 0. Out-of-range values are clamped rather than undefined.
int ReadInt(const std::string& text) {
    const char* p = text.c_str();
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > 0x80000000LL) value = 0x80000000LL;
    }
    if (negative) value = -value;
    if (value > 0x7FFFFFFFLL) value = 0x7FFFFFFFLL;
    return static_cast<int>(value);
}

bool IsToken(const std::string& token, char letter) {
    return token.size() >= 2 && token[0] == '-' && std::tolower(static_cast<unsigned char>(token[1])) == letter;
}

std::string DefaultListAddress() {
    std::string host = plat::reg::GetString(plat::reg::kLocalMachine, pelmgr::kSettingsKey, kDefaultListHostValue)
                           .value_or(kDefaultListHost);
    if (host.empty()) host = kDefaultListHost;
    // https, as every download of the setup is: a plain http default would
    // fail the address check unless plain http were allowed (the Windows
    // build used http).
    return "https://" + host + kDefaultListPath;
}

}  // namespace

bool ParseXMLArgument(std::string_view text, RunSettings* settings) {
    const std::string copy(text.substr(0, kArgumentLimit));
    pelmgr::WriteLog(2, "CDlgDownload::ParseXMLArgument(%s)", copy.c_str());
    drovan::xml::Document doc;
    drovan::xml::Element root;
    if (doc.LoadBuffer(copy.data(), copy.size())) root = doc.Root();
    std::string value;
    if (ReadParam(root, "SOURCE", &value)) settings->sourceURL = value;
    if (ReadParam(root, "MODE", &value)) settings->mode = value;
    if (ReadParam(root, "FORCEDELETE", &value)) settings->forceDelete = ReadInt(value);
    if (ReadParam(root, "SHOWDLG", &value)) settings->showDialog = ReadInt(value);
    if (settings->sourceURL.empty()) {
        pelmgr::WriteLog(1, "[ParseXMLArgument] m_strSourceURL.GetLength()== 0");
        return false;
    }
    if (settings->mode.empty()) {
        pelmgr::WriteLog(1, "[ParseXMLArgument] m_strMode.GetLength()== 0");
        return false;
    }
    return true;
}

bool ScanCommandLine(const std::vector<std::string>& argv, RunSettings* settings, void (*report)(int)) {
    if (argv.size() <= 1) {
        if (report) report(pelmgr::kErrNoArgument);
        settings->sourceURL = DefaultListAddress();
        settings->mode = "gamestart";
        settings->showDialog = 1;
        settings->forceDelete = 1;
        return true;
    }
    bool ok = true;
    for (size_t i = 1; i < argv.size(); ++i) {
        const std::string& token = argv[i];
        if (IsToken(token, 'x')) {
            if (i + 1 >= argv.size()) break;
            ok = ParseXMLArgument(argv[++i], settings);
        } else if (IsToken(token, 'u')) {
            settings->uninstall = true;
        } else if (IsToken(token, 'w')) {
            if (i + 1 >= argv.size()) break;
            settings->callerWindow = static_cast<uint32_t>(ReadInt(argv[++i]));
        }
    }
    if (!ok && report) report(pelmgr::kErrBadArgument);
    return ok;
}

}  // namespace ozzosetup
