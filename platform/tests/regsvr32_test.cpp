// The regsvr32 program on fixture libraries.
#include <gtest/gtest.h>

#include "plat/paths.h"
#include "plat/process.h"
#include "plat/registry.h"
#include "testsupport.h"

namespace {

uint32_t RunRegsvr32(const std::string& args) {
    plat::StartInfo info;
    info.commandLine = "regsvr32 " + args;
    return plat::RunAndWait(info).value_or(999);
}

TEST(Regsvr32, ExitCodesFollowWhatTheLibraryDoes) {
    pelmora::test::ScopedStateRoot root;
    const std::string dir = pelmora::test::ProgramDir().string();
    const struct {
        std::string args;
        uint32_t code;
        bool registeredAfter;
    } cases[] = {
        {"/s regok.dll", 0, true},
        {"/s /u regok.dll", 0, false},
        {"/s \"" + dir + "/libregok.so\"", 0, true},
        {"/u /s REGOK.DLL", 0, false},
        {"/s regfail.dll", 5, false},
        {"/s /u regfail.dll", 5, false},
        {"/s regnone.dll", 4, false},
        {"/s /u regnone.dll", 4, false},
        {"/s nosuchlibrary.dll", 3, false},
        {"/s /q regok.dll", 2, false},
        {"/s", 2, false},
        // Switches start with '-' too: one it does not know is never a LIBRARY.
        {"--bogus", 2, false},
        {"/s -q regok.dll", 2, false},
        {"-s --bogus", 2, false},
        {"regok.dll --bogus", 2, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RunRegsvr32(c.args), c.code) << c.args;
        EXPECT_EQ(plat::reg::GetDword(plat::reg::kCurrentUser, "Software\\RegFixture", "Registered").has_value(),
                  c.registeredAfter)
            << c.args;
    }
}

// The stand-in lives beside our programs, which start it from there: the
// system folder's name of it, where it is not, starts nothing.
TEST(Regsvr32, IsNotStartedInPlaceOfAMissingSystemProgram) {
    pelmora::test::ScopedStateRoot root;
    EXPECT_EQ(RunRegsvr32("/s /u regok.dll"), 0u);
    plat::StartInfo info;
    info.commandLine = "\"" + plat::WindowsFolderName(plat::SpecialFolder::kSystem) + "\\regsvr32.exe\" /s regok.dll";
    EXPECT_EQ(plat::RunAndWait(info), std::nullopt);
    EXPECT_FALSE(plat::reg::GetDword(plat::reg::kCurrentUser, "Software\\RegFixture", "Registered").has_value());
}

}  // namespace
