// Game-string intake: the command line carries a pelmora:// address from
// which the game string is fetched, or a "realsingle://" pair list from
// which a default one is built; and the rewrites that keep the k300e pair
// and the identifier current, with the login refresh.
#pragma once

#include <string>
#include <string_view>

#include "ozzostarter2/StarterApp.h"

namespace pmstart {

inline constexpr char kUscsfPair[] = "&uscsf=w";

// Fills the game-string text from the raw command line. The game-string
// address must be allowed by the update-host list (https, plain http only
// with AllowPlainHttp); the socket-level request is used only when plain
// http is allowed. Failures show their box and answer false.
bool NormalizeCommandLine(CStarterApp& app);

// The default game string of a "realsingle://" pair list; empty when the
// list has no valid k22e.
std::string BuildDefaultGameString(std::string_view pairs, const Settings& settings);

// The raw command line with its "&k300e=" pair replaced by value (and
// "&clk2=1" appended when addClk2). Unchanged when there is no "&k300e="
// pair or the result would not fit the command-line field.
std::string RewriteK300e(std::string_view raw, std::string_view value, bool addClk2);
// The game string with its "&k301e" item replaced by the identifier with its
// byte length ("&k301e:%d=%s"); unchanged without one or when the result
// would not fit the game-string field.
std::string RewriteIdentifier(std::string_view gameString, std::string_view identifier);

// The record's versions of both: true when something was rewritten.
bool RefreshK300eArgument(CStarterApp& app);
bool ReplaceIdentifier(CStarterApp& app);

// Asks the login server for a fresh identifier; false (no message) when the
// server cannot be reached. An empty reply keeps the identifier.
bool RefreshLogin(CStarterApp& app);
// Whether a login reply may become the identifier: no character behind
// which the game string's readers start an item (kl::kItemStarters) and no
// control character.
bool IdentifierAcceptable(std::string_view reply);

// The timer's refresh (every 180 s while "k300e=" is on the command line).
void PeriodicRefresh(CStarterApp& app);

}  // namespace pmstart
