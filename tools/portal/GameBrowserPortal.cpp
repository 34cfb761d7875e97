#include "GameBrowserPortal.h"

#include <fstream>
#include <iterator>
#include <optional>

#include "plat/version.h"
#include "plat/zip.h"
#include "PortalFiles.h"

namespace klportal {

namespace fs = std::filesystem;

namespace {

// Libraries from the program folder, then the files of klportal_solvane.
constexpr const char* kFiles[] = {"libSolvaneRuntime.so",
                                   "libSolvaneSystemInfo.so",
                                   "libSolvaneReport.so",
                                   "libSolvaneUI.so",
                                   "libSolvaneExLauncher.so",
                                   "libPelAuthForClient.so",
                                   "libPelReportForClient.so",
                                   "message.runtime.xml",
                                   "message.systeminfo.xml",
                                   "message.solvanereport.xml",
                                   "message.solvaneui.xml",
                                   "message.solvaneexlauncher.xml",
                                   "solvaneui.main.xml",
                                   "exlauncher.main.xml",
                                   nullptr};

constexpr char kCatalogueFolder[] = "klportal_solvane";

// The UI: usa/real/1st (service code 0x10202), an 800 x 600 window whose top
// 40 pixels drag it.
constexpr char kUiDescription[] =
    "<?xml version=\"1.0\"?>\n<solvane><version>1.0.0.1</version><solvaneui>"
    "<sitecode nation=\"usa\" type=\"real\" site=\"1st\"/>"
    "<window width=\"800\" height=\"600\" title=\"ozzo DIVUVEZ\"/>"
    "<title left=\"0\" top=\"0\" right=\"760\" bottom=\"40\"/></solvaneui></solvane>\n";

// The launch service: the same site; its KL2 documents come from the CDN
// server setting, which the portal points at itself.
constexpr char kLauncherDescription[] =
    "<?xml version=\"1.0\"?>\n<solvane><version>1.0.0.1</version><exlauncher>"
    "<sitecode nation=\"usa\" servicetype=\"real\" site=\"1st\"/></exlauncher></solvane>\n";

// A script string literal that also cannot end the page's script element.
std::string JsString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '<': out += "\\x3c"; break;
            case '\n': out += "\\n"; break;
            default: out += c;
        }
    }
    return out + "\"";
}

std::string XmlAttribute(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '<': out += "&lt;"; break;
            default: out += c;
        }
    }
    return out;
}

// The page: starts the launch once loaded and shows what the UI reports
// (launch steps, progress texts, errors) as lines.
std::string Page(const std::string& gameString) {
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>ozzo games</title>\n<script>\n"
           "function line(text) {\n"
           "  var p = document.createElement('div'); p.textContent = text;\n"
           "  document.getElementById('log').appendChild(p);\n"
           "}\n"
           "function done() { setTimeout(function() { window.external.close(); }, 500); }\n"
           "function OnExLauncherStep(step, game) {\n"
           "  line('step ' + step + ' ' + game);\n"
           "  if (step == 'OnGameAfter') done();\n"
           "}\n"
           "function OnExLauncherError(code, text) { line('error ' + code + ' ' + text); done(); }\n"
           "function setReadyToStart(text) { line('ready ' + text); }\n"
           "function setActionText(text) { line(text); }\n"
           "function setProgress(text) { line('progress ' + text); }\n"
           "window.addEventListener('load', function() {\n"
           "  line('starting the game');\n"
           "  window.external.startlauncher(" + JsString(gameString) + ");\n"
           "});\n"
           "</script></head>\n<body><h1>ozzo games</h1><div id=\"log\"></div></body></html>\n";
}

// The UI's check page (see the header).
std::string UiPage(const std::string& gameString, const std::string& frameUrl,
                   const std::string& ownFrameUrl) {
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>|</title>\n<script>\n"
           "var lines = [];\n"
           "function report(text) { lines.push(text); document.title = '|' + lines.join('|') + '|'; }\n"
           "function OnExLauncherStep(step, game) { report('step:' + step + ':' + game); }\n"
           "function OnExLauncherError(code, text) { report('error:' + code + ':' + text); }\n"
           "function setReadyToStart(text) { report('ready:' + text); }\n"
           "function setActionText(text) { report('action:' + text); }\n"
           "function OnTrayIcon(code) { report('tray:' + code); }\n"
           "function ignore() {}\n"
           "var setProgress1 = ignore, setProgress2 = ignore, setFilenameText = ignore,\n"
           "    setTransferText = ignore, setFilecountText = ignore, setTimeText = ignore;\n"
           "var ext = window.external;\n"
           "var list = ext.getinstalledgamelist();\n"
           "report('list:' + typeof list + ':' + list);\n"
           "report('CLOSE:' + typeof ext.CLOSE);\n"
           "function addFrames() {\n"
           "  [[" + JsString(frameUrl) + ", 'left:200px;top:150px;width:400px;height:300px'],\n"
           "   [" + JsString(ownFrameUrl) + ", 'left:0;top:500px;width:100px;height:50px']].forEach(function(f) {\n"
           "    var frame = document.createElement('iframe'); frame.src = f[0];\n"
           "    frame.style.cssText = 'position:absolute;border:0;' + f[1];\n"
           "    document.body.appendChild(frame);\n"
           "  });\n"
           "}\n"
           "window.addEventListener('message', function(e) {\n"
           "  if (typeof e.data == 'string' && e.data.indexOf('frame:') == 0) report(e.data);\n"
           "});\n"
           "window.addEventListener('load', function() {\n"
           "  ext.startlauncher(" + JsString(gameString) + ");\n"
           "});\n"
           "</script></head>\n<body style=\"background:#00ff00;margin:0\">"
           "<a id=\"cmd\" href=\"xLauncher:inside:runClient\">run</a></body></html>\n";
}

// The frame: tries the command link once loaded, then tells its parent; a
// click in it navigates the top-level document to the command.
constexpr char kUiFrame[] =
    "<!DOCTYPE html>\n<html style=\"height:100%\"><head><meta charset=\"utf-8\"><script>\n"
    "window.addEventListener('load', function() {\n"
    "  var bridge = window.external && window.external.startlauncher ? 'yes' : 'no';\n"
    "  location.href = 'xLauncher:inside:runClient';\n"
    "  parent.postMessage('frame:' + location.host + ':' + bridge, '*');\n"
    "});\n"
    "document.addEventListener('click', function() { top.location.href = 'xlauncher:inside:runClient'; });\n"
    "</script></head><body style=\"margin:0;height:100%;background:#ffff00\">frame</body></html>\n";

std::string VersionOf(const std::string& name, const fs::path& file) {
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0) return "1.0.0.1";
    std::optional<plat::FileVersion> version = plat::ReadFileVersion(file.string());
    return version ? version->ToString() : "1.0.0.1";
}

}  // namespace

bool PublishGameBrowser(const fs::path& www, const fs::path& bin, const std::string& filesUrl,
                        const std::string& gameString, GameBrowserSite* site, std::string* error) {
    const fs::path folder = www / "solvane";
    std::string list = "<?xml version=\"1.0\"?>\n<solvane><update>\n";
    for (const char* const* name = kFiles; *name != nullptr; ++name) {
        const std::string file = *name;
        std::string data;
        fs::path source;
        if (file == "solvaneui.main.xml") {
            data = kUiDescription;
        } else if (file == "exlauncher.main.xml") {
            data = kLauncherDescription;
        } else {
            source = file.compare(0, 3, "lib") == 0 ? bin / file : bin / kCatalogueFolder / file;
            std::error_code ec;
            if (!fs::is_regular_file(source, ec)) {
                *error = "the framework file " + source.string() + " is missing";
                return false;
            }
            data = ReadAll(source);
        }
        const fs::path archive = folder / (file + ".zip");
        std::error_code ec;
        fs::create_directories(folder, ec);
        auto zip = plat::zip::Writer::Create(archive);
        if (!zip || !zip->Add(file, data, {}) || !zip->Close()) {
            *error = "cannot write " + archive.string();
            return false;
        }
        list += "<file name=\"" + XmlAttribute(file) + "\" version=\"" + VersionOf(file, source) + "\"/>\n";
    }
    list += "</update></solvane>\n";
    if (!Write(folder / "solvaneupdate.xml", list, error)) return false;
    if (!Write(www / "gb" / "index.html", Page(gameString), error)) return false;
    site->updateFolderUrl = filesUrl + "/solvane/";
    site->pageUrl = filesUrl + "/gb/index.html";
    return true;
}

bool PublishGameBrowserUiPages(const fs::path& www, const std::string& filesUrl,
                               const std::string& foreignUrl, const std::string& gameString,
                               GameBrowserUiPages* pages, std::string* error) {
    const std::string frame = "/gb/ui/frame.html";
    const fs::path folder = www / "gb" / "ui";
    const std::string blank = "<!DOCTYPE html>\n<html><head><title>blank</title></head></html>\n";
    if (!Write(folder / "index.html", UiPage(gameString, foreignUrl + frame, frame), error) ||
        !Write(folder / "frame.html", kUiFrame, error) || !Write(folder / "blank.html", blank, error)) {
        return false;
    }
    pages->page = filesUrl + "/gb/ui/index.html";
    pages->frame = filesUrl + frame;
    pages->missing = filesUrl + "/gb/ui/missing.html";
    pages->blank = filesUrl + "/gb/ui/blank.html";
    return true;
}

}  // namespace klportal
