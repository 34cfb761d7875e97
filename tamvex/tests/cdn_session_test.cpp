// The CDN session's address: the base path joined with the metainfo's entry
// and escaped, and the entries that cannot be joined.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tamvexcore/CdnSession.h"

namespace {

using tamvex::CdnSession;

TEST(CdnUrl, BaseAndEntryJoinWithExactlyOneSlash) {
    struct Case {
        const char* base;
        const char* entry;
        const char* url;
    };
    const std::vector<Case> cases = {
        {"http://cdn.example/base/", "/files/game.bin", "http://cdn.example/base/files/game.bin"},
        {"http://cdn.example/base", "files/game.bin", "http://cdn.example/base/files/game.bin"},
        {"http://cdn.example/base/", "files/game.bin", "http://cdn.example/base/files/game.bin"},
        {"http://cdn.example/base", "/files/game.bin", "http://cdn.example/base/files/game.bin"},
        // Without a base the entry is used as it is.
        {"", "http://cdn.example:8080/a/b.bin", "http://cdn.example:8080/a/b.bin"},
        // With a base an absolute entry cannot be joined.
        {"http://cdn.example/base", "http://other/b.bin", ""},
        // Escaping after the host: blanks and other bytes, kept characters.
        {"", "http://cdn.example/my game/a+b=c(1).bin", "http://cdn.example/my%20game/a+b=c(1).bin"},
        {"", "http://cdn.example/x?y#z\xC3\xA9", "http://cdn.example/x%3fy%23z%c3%a9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CdnSession::JoinUrl(c.base, c.entry), c.url) << c.base << " + " << c.entry;
    }
}

TEST(CdnUrl, TheHostIsCopiedAsItIs) {
    EXPECT_EQ(CdnSession::EscapeUrl("http://h\xC3\xB6st:80/\xC3\xB6"), "http://h\xC3\xB6st:80/%c3%b6");
    EXPECT_EQ(CdnSession::EscapeUrl("http://host"), "http://host");
    // Without "//" nothing is taken as the host.
    EXPECT_EQ(CdnSession::EscapeUrl("a b"), "a%20b");
}

}  // namespace
