// The program's own browser windows (its web views) as the minimise and
// restore export sees them, and the campaign request.
#pragma once

#include <string>

namespace pelauth {

// Site 1's portal domain: a restoring call brings the last window showing
// it to the front.
inline constexpr const char* kPortalDomain = "pelmora.com";

// The campaign request: setting MarketingHost (string, under the library's
// settings key) names the tracking service, "host" or "host:port".
inline constexpr const char* kMarketingAgent = "TARVIK_PUB";
inline constexpr const char* kMarketingDefaultHost = "adtrack.pelmora.com";
inline constexpr const char* kMarketingPath =
    "cgi-bin/adcupidserver.dll?bannersale_cpa?campaignid=20070103133521800000&effectid=00000200000200000000&effect=1";

// Whether the game string asks for the campaign request.
bool WantsMarketingTag(const std::string& gameString);
// Sends it when the game string asks for it; in the calling thread.
void RunMarketingTag(const std::string& gameString);

// Campaign request threads that have not ended yet (tests wait for them).
int RunningMarketingTags();

// Forgets every registered window and the minimised list (tests).
void ResetBrowserWindowsForTests();

}  // namespace pelauth
