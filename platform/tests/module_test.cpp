#include "plat/module.h"

#include <gtest/gtest.h>

#include <fstream>

#include "plat/errors.h"
#include "plat/host.h"
#include "plat/paths.h"
#include "testsupport.h"

namespace {

using namespace plat;
namespace fs = std::filesystem;

fs::path TestLibrary() { return pelmora::test::ProgramDir() / "libtestmod.so"; }

TEST(ModuleNames, MapWindowsNamesToSharedLibraries) {
    EXPECT_EQ(ModuleFileNames("Tamvex.dll"), (std::vector<std::string>{"libTamvex.so", "Tamvex.so"}));
    EXPECT_EQ(ModuleFileNames("PSAPI.DLL"), (std::vector<std::string>{"libPSAPI.so", "PSAPI.so"}));
    EXPECT_EQ(ModuleFileNames("Zarik"), (std::vector<std::string>{"libZarik.so", "Zarik.so"}));
    EXPECT_EQ(ModuleFileNames("libz.so"), (std::vector<std::string>{"libz.so"}));
}

TEST(ModuleNames, TamvexDllResolvesToTheLibraryInTheSearchedFolder) {
    pelmora::test::TempDir programDir, other;
    fs::copy_file(TestLibrary(), programDir.path() / "libTamvex.so");
    fs::copy_file(TestLibrary(), other.path() / "libTamvex.so");
    // The first folder wins, and the name matches without regard to case.
    EXPECT_EQ(FindModuleFile("Tamvex.dll", {programDir.path(), other.path()}), programDir.path() / "libTamvex.so");
    EXPECT_EQ(FindModuleFile("tamvex.DLL", {programDir.path()}), programDir.path() / "libTamvex.so");
    EXPECT_EQ(FindModuleFile("Tamvex.dll", {fs::path("relative")}), fs::path());
    EXPECT_EQ(FindModuleFile("Missing.dll", {programDir.path()}), fs::path());
    // A name with a folder looks only there.
    EXPECT_EQ(FindModuleFile((other.path() / "Tamvex.dll").string(), {programDir.path()}),
              other.path() / "libTamvex.so");
    // And loads from there.
    Module* m = LoadModule((other.path() / "TAMVEX.dll").string());
    ASSERT_NE(m, nullptr) << LastModuleError();
    EXPECT_EQ(ModulePath(m), other.path() / "libTamvex.so");
    EXPECT_NE(GetExport(m, "testmod_add"), nullptr);
    FreeModule(m);
}

TEST(Module, LoadsBesideTheProgramAndFindsExports) {
    Module* m = LoadModule("testmod.dll");
    ASSERT_NE(m, nullptr) << LastModuleError();
    EXPECT_EQ(ModulePath(m), TestLibrary());
    EXPECT_EQ(LoadModule("TESTMOD.DLL"), m);  // one module, two references

    auto add = reinterpret_cast<int (*)(int, int)>(GetExport(m, "testmod_add"));
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add(2, 3), 5);
    EXPECT_EQ(GetExport(m, "no_such_export"), nullptr);
    EXPECT_EQ(GetLastError(), err::kProcNotFound);
    // Symbols of libraries it depends on are not its exports.
    EXPECT_EQ(GetExport(m, "malloc"), nullptr);

    EXPECT_EQ(GetExportByOrdinal(m, 1), reinterpret_cast<void*>(add));
    auto hidden = reinterpret_cast<int (*)(int)>(GetExportByOrdinal(m, 2));
    ASSERT_NE(hidden, nullptr);
    EXPECT_EQ(hidden(5), 15);
    auto name = reinterpret_cast<const char* (*)()>(GetExportByOrdinal(m, 7));
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name(), "testmod");
    EXPECT_EQ(GetExportByOrdinal(m, 3), nullptr);
    EXPECT_EQ(ModulePathFromAddress(reinterpret_cast<void*>(add)), TestLibrary());

    EXPECT_TRUE(FreeModule(m));
    EXPECT_TRUE(FreeModule(m));
    EXPECT_FALSE(FreeModule(m));  // already gone
}

TEST(Module, SearchListAndMissingModules) {
    pelmora::test::TempDir extra;
    fs::copy_file(TestLibrary(), extra.path() / "libExtraMod.so");
    EXPECT_EQ(LoadModule("ExtraMod.dll"), nullptr);
    EXPECT_EQ(GetLastError(), err::kModNotFound);
    SetModuleSearchPath({extra.path()});
    Module* m = LoadModule("extramod.dll");
    ASSERT_NE(m, nullptr) << LastModuleError();
    EXPECT_EQ(ModulePath(m), extra.path() / "libExtraMod.so");
    FreeModule(m);
    SetModuleSearchPath({});

    // A file that is no library fails cleanly.
    std::ofstream(extra.path() / "libBroken.so") << "not an ELF file";
    EXPECT_EQ(LoadModule((extra.path() / "Broken.dll").string()), nullptr);
    EXPECT_EQ(GetLastError(), err::kModNotFound);
    EXPECT_FALSE(LastModuleError().empty());

    // A library without an export table has no exports by number.
    Module* platform = LoadModule((pelmora::test::ProgramDir() / "libplatform.so").string());
    ASSERT_NE(platform, nullptr);
    EXPECT_EQ(GetExportByOrdinal(platform, 1), nullptr);
    FreeModule(platform);
}

TEST(Module, PathFromAddressOfTheProgram) {
    static int marker;
    EXPECT_EQ(ModulePathFromAddress(&marker), ProgramPath());
    EXPECT_EQ(ModulePathFromAddress(reinterpret_cast<void*>(&LoadModule)).filename(), "libplatform.so");
}

}  // namespace
