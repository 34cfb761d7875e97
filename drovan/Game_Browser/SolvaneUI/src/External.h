// window.external of the UI's pages: the 29 methods, matched by exact name,
// and what each does. Results go back to the page as JSON values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace solvaneui {

class CMngUIMessage;

struct ExternalMethod {
    uint32_t id;
    const char* name;
};
const std::array<ExternalMethod, 29>& ExternalMethodTable();
// The method's dispatch identifier (10001 to 10029), 0 for a name not in
// the table (names are case-sensitive: "CLOSE" is not "close").
uint32_t LookupExternal(std::string_view name);
// The names in table order (what the page's object gets).
std::vector<std::string> ExternalMethodNames();

// What the methods do to the window and the browser that called.
class IExternalHost {
public:
    virtual ~IExternalHost() = default;
    virtual void Minimize() = 0;
    virtual void Normalize() = 0;
    virtual void HideToTray() = 0;
    virtual void SetTitleBar(int left, int top, int right, int bottom) = 0;
    virtual void NavigateHere(const std::string& url) = 0;
    // The chosen folder, or nullopt when cancelled.
    virtual std::optional<std::string> ChooseFolder() = 0;
    // Opens an http(s) address in the desktop's browser.
    virtual void OpenInBrowser(const std::string& url) = 0;
    // A framework message box for a status code.
    virtual void ShowError(uint32_t code) = 0;
    // A framework message box with its own text (what went wrong and what
    // the user can do).
    virtual void ShowNotice(const std::string& text) = 0;
};

// Runs the method `id` with the page's arguments (missing ones count as
// ""). The result is a JSON value text, or nullopt for "no value" (the
// script gets undefined).
std::optional<std::string> InvokeExternal(uint32_t id, const std::vector<std::string>& args,
                                          CMngUIMessage& messages, IExternalHost& host);

// The version of the program "divuvez" in `folder` (by default the host
// program's) as "a.b.c.d", nullopt when it cannot be read.
std::optional<std::string> DivuvezVersion(const std::string& folder = {});

// Whether `url` may be opened by "popup": http or https only.
bool PopupAllowed(std::string_view url);

}  // namespace solvaneui
