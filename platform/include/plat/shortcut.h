// shortcut: shell links and Internet shortcuts as desktop entries.
//
// Windows programs save "<folder>\X.lnk" (a shell link: a program, its
// arguments, working folder, icon, comment) and "<folder>\X.url" (an
// Internet shortcut). Here both are desktop-entry files, "X.desktop":
// - on the desktop ("...\Desktop\X.lnk" of the user's or the all-users
//   desktop folder): in DesktopDir();
// - in the Start menu's programs (user's or all users', subfolders joined by
//   "-"): in ApplicationsDir();
// - anywhere else: beside where the Windows name points, ".desktop" for the
//   ".lnk"/".url" ending.
// All-users shortcuts are the user's: a desktop belongs to one user here.
//
// A link is "Type=Application" with Exec made from the argument vector by
// the desktop-entry quoting rules; an Internet shortcut is "Type=Link" with
// URL. Desktop files are made executable, which desktops ask of launchers
// they trust.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat::shortcut {

struct Entry {
    enum class Type { kApplication, kLink };
    Type type = Type::kApplication;
    std::string name;               // Name=
    std::vector<std::string> argv;  // Exec= (kApplication), argv[0] the program
    std::string workingDir;         // Path= (local)
    std::string icon;               // Icon= (a local file or a theme name)
    std::string comment;            // Comment=
    std::string url;                // URL= (kLink)
    bool operator==(const Entry&) const = default;
};

// <state root>/xdg/Desktop when PELMORA_ROOT is set; else XDG_DESKTOP_DIR,
// else ~/Desktop. Created when missing.
std::filesystem::path DesktopDir();
// <state root>/xdg/applications when PELMORA_ROOT is set; else
// $XDG_DATA_HOME/applications, else ~/.local/share/applications. Created when missing.
std::filesystem::path ApplicationsDir();

// The desktop-entry file standing for a Windows shortcut name (see above);
// empty when the name does not resolve.
std::filesystem::path LocalFile(std::string_view shortcutPath);

// Saves a shell link as IShellLink + IPersistFile::Save do: `target` and
// `workingDir` are Windows-style or local paths (resolved), `arguments` a
// Windows command-line tail (split by its rules), `icon` a file. The entry's
// name is the shortcut's file name without its ending.
bool SaveShellLink(std::string_view shortcutPath, std::string_view target, std::string_view arguments,
                   std::string_view workingDir, std::string_view icon, std::string_view comment);
// The same with the arguments as argv items, each handed on as it is: a
// text from outside stays one argument whatever blanks or quotes it holds.
bool SaveShellLinkArgv(std::string_view shortcutPath, std::string_view target,
                       const std::vector<std::string>& arguments, std::string_view workingDir,
                       std::string_view icon, std::string_view comment);
// Saves an Internet shortcut to `url`.
bool SaveInternetShortcut(std::string_view shortcutPath, std::string_view url, std::string_view icon,
                          std::string_view comment = {});
// Saves an entry as given.
bool Save(std::string_view shortcutPath, const Entry& entry);

std::optional<Entry> Read(std::string_view shortcutPath);
bool Exists(std::string_view shortcutPath);
// Removes the shortcut; false when there was none.
bool Delete(std::string_view shortcutPath);

// The desktop-entry text and its reader (outside input: any desktop file).
std::string FormatDesktopEntry(const Entry& entry);
std::optional<Entry> ParseDesktopEntry(std::string_view text);

// Exec quoting: each argument that holds a reserved character is put in
// double quotes with '"', '`', '$' and '\' escaped by '\'; every '%' is
// written "%%". SplitExec undoes it (field codes such as %f are dropped),
// nullopt for an unterminated quote. Both work on the value before the
// string escapes of the file (FormatDesktopEntry adds those).
std::string QuoteExec(const std::vector<std::string>& argv);
std::optional<std::vector<std::string>> SplitExec(std::string_view exec);

}  // namespace plat::shortcut
