#include "BuiltinPages.h"

#include "UIInfo.h"

namespace solvaneui {

namespace {

// Shared by every page: the tray's commands, and the portal's addresses
// with the host prefix of the environment the main page came from.
constexpr char kCommonScript[] = R"(<script type="text/javascript">
function portalHost() {
  var from = document.referrer || '';
  var m = from.match(/^https?:\/\/([^\/]+)/);
  var host = m ? m[1] : '';
  var prefix = /^(dev-|alpha-)/.test(host) ? 'alpha-' : (/^beta-/.test(host) ? 'beta-' : '');
  return 'https://' + prefix + 'www.ozzo.com';
}
function ext() { return window.external || {}; }
function OnTrayIcon(code) {
  code = String(code);
  if (code == '50001') { if (ext().normalize) ext().normalize(); }
  else if (code == '50002') { window.open(portalHost() + '/'); }
  else if (code == '50003') { alert('The requested operation could not be performed.'); if (ext().normalize) ext().normalize(); }
  else if (code == '50004') { if (ext().normalize) ext().normalize(); window.open(portalHost() + '/help/'); }
  else if (code == '50005') { if (ext().normalize) ext().normalize(); location.href = portalHost() + '/logout/'; }
  else if (code == '50006') { if (ext().close) ext().close(); }
  document.documentElement.setAttribute('data-tray', code);
}
</script>)";

constexpr char kStyle[] = R"(<style type="text/css">
html, body { margin: 0; padding: 0; overflow: hidden; background: #10284a; color: #fff;
  font-family: sans-serif; }
#frame { position: relative; width: 950px; height: 630px; overflow: hidden; }
#bar { height: 40px; background: #1e5aa8; }
#logo { position: absolute; left: 16px; top: 9px; font-size: 18px; font-weight: bold; letter-spacing: 2px; }
.btn { position: absolute; top: 8px; width: 24px; height: 24px; border: 0; background: #2f74cc; color: #fff;
  cursor: pointer; }
#min { right: 44px; } #close { right: 12px; }
#message { position: absolute; left: 80px; top: 200px; right: 80px; }
#message h1 { font-size: 24px; } #menu a { color: #9cc8ff; margin-right: 16px; }
</style>)";

std::string Page(const std::string& title, const std::string& body) {
    return std::string(
               "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
               "\"http://www.w3.org/TR/html4/loose.dtd\">\n<html><head>"
               "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">"
               "<title>") +
           title + "</title>" + kStyle + kCommonScript + "</head><body scroll=\"no\"><div id=\"frame\">" +
           "<div id=\"bar\"><span id=\"logo\">DIVUVEZ</span>"
           "<button class=\"btn\" id=\"min\" onclick=\"ext().minimize()\">_</button>"
           "<button class=\"btn\" id=\"close\" onclick=\"ext().close()\">x</button></div>" +
           body + "</div></body></html>\n";
}

std::string ErrorBody(const std::string& text) {
    return "<div id=\"message\"><h1>Sorry, Unable to display this page.</h1><p>" + text +
           "</p><p id=\"menu\"><a href=\"#\" onclick=\"location.href=portalHost()+'/';return false\">Home</a>"
           "<a href=\"#\" onclick=\"location.href=portalHost()+'/forum/';return false\">Forum</a>"
           "<a href=\"#\" onclick=\"location.href=portalHost()+'/help/';return false\">Help</a></p></div>";
}

}  // namespace

bool ServeBuiltin(const std::string& url, std::string* mime, std::string* body) {
    const std::string prefix = ResourceAddress("");
    if (url.compare(0, prefix.size(), prefix) != 0) return false;
    std::string name = url.substr(prefix.size());
    const size_t end = name.find_first_of("?#");
    if (end != std::string::npos) name.resize(end);
    *mime = "text/html";
    if (name == "110") {
        *body = Page("DIVUVEZ", "");
    } else if (name == "111") {
        *body = Page("DIVUVEZ", ErrorBody("Check your Internet connection and try again."));
    } else if (name == "112") {
        *body = Page("DIVUVEZ", ErrorBody("We are sorry. Due to technical problems, <br/>we are unable to display "
                                          "the page you requested."));
    } else {
        return false;
    }
    return true;
}

}  // namespace solvaneui
