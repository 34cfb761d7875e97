#include "plat/registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "plat/process.h"
#include "testsupport.h"

namespace {

using namespace plat;
using namespace plat::reg;

class RegistryTest : public ::testing::Test {
protected:
    pelmora::test::ScopedStateRoot root_;

    // Runs the reg tool as a second process; its exit code.
    uint32_t RunReg(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {(pelmora::test::ProgramDir() / "reg").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        StartInfo info;
        info.commandLine = JoinCommandLine(argv);
        info.stdoutFile = (root_.path() / "reg.out").string();
        auto code = RunAndWait(info);
        return code.value_or(999);
    }
};

TEST_F(RegistryTest, ValuesOfEveryTypeReadBack) {
    ASSERT_EQ(SetString(kCurrentUser, "Software\\PelDrovan", "Path", "/opt/game"), err::kSuccess);
    ASSERT_EQ(SetString(kCurrentUser, "Software\\PelDrovan", "Expand", "%WINDIR%\\x", kExpandString), err::kSuccess);
    ASSERT_EQ(SetDword(kLocalMachine, "Software\\PelDrovan", "Count", 0xDEADBEEF), err::kSuccess);
    ASSERT_EQ(SetQword(kUsers, "S-1\\Q", "Big", 0x0123456789ABCDEFull), err::kSuccess);
    ASSERT_EQ(SetBinary(kClassesRoot, "CLSID\\{1}", "", {0, 1, 2, 255}), err::kSuccess);

    EXPECT_EQ(GetString(kCurrentUser, "software\\PELDROVAN", "path"), "/opt/game");
    EXPECT_EQ(GetString(kCurrentUser, "Software\\PelDrovan", "Expand"), "%WINDIR%\\x");
    EXPECT_EQ(GetDword(kLocalMachine, "Software\\PelDrovan", "Count"), 0xDEADBEEFu);
    EXPECT_EQ(GetQword(kUsers, "S-1\\Q", "Big"), 0x0123456789ABCDEFull);
    uint32_t type = 0;
    EXPECT_EQ(GetBinary(kClassesRoot, "CLSID\\{1}", "", &type), (std::vector<uint8_t>{0, 1, 2, 255}));
    EXPECT_EQ(type, kBinary);
    // Roots are separate trees; a dword is not read as a qword.
    EXPECT_FALSE(GetString(kLocalMachine, "Software\\PelDrovan", "Path"));
    EXPECT_FALSE(GetQword(kLocalMachine, "Software\\PelDrovan", "Count"));
}

TEST_F(RegistryTest, QueryValueFollowsTheBufferRules) {
    Key key;
    uint32_t disposition = 0;
    ASSERT_EQ(CreateKey(kCurrentUser, "Software\\A", &key, &disposition), err::kSuccess);
    EXPECT_EQ(disposition, kCreatedNewKey);
    // Stored without its terminating zero, as some writers do.
    const char text[] = "hello";
    ASSERT_EQ(SetValue(key, "s", kString, reinterpret_cast<const uint8_t*>(text), 5), err::kSuccess);

    uint32_t type = 0, size = 0;
    EXPECT_EQ(QueryValue(key, "S", &type, nullptr, &size), err::kSuccess);
    EXPECT_EQ(type, kString);
    EXPECT_EQ(size, 5u);

    uint8_t small[3];
    size = sizeof(small);
    EXPECT_EQ(QueryValue(key, "s", nullptr, small, &size), err::kMoreData);
    EXPECT_EQ(size, 5u);

    uint8_t buf[16];
    std::memset(buf, 'x', sizeof(buf));
    size = sizeof(buf);
    EXPECT_EQ(QueryValue(key, "s", nullptr, buf, &size), err::kSuccess);
    EXPECT_EQ(size, 5u);
    EXPECT_STREQ(reinterpret_cast<char*>(buf), "hello");  // zero added after the bytes

    EXPECT_EQ(QueryValue(key, "missing", nullptr, buf, &size), err::kFileNotFound);
    EXPECT_EQ(CloseKey(key), err::kSuccess);
    EXPECT_EQ(CloseKey(key), err::kInvalidHandle);
    EXPECT_EQ(QueryValue(key, "s", nullptr, nullptr, &size), err::kInvalidHandle);

    ASSERT_EQ(CreateKey(kCurrentUser, "software\\a", &key, &disposition), err::kSuccess);
    EXPECT_EQ(disposition, kOpenedExistingKey);
    CloseKey(key);
}

TEST_F(RegistryTest, EnumeratesKeysByNameAndValuesInWriteOrder) {
    for (const char* sub : {"Zeta", "alpha", "Beta"}) {
        Key k;
        ASSERT_EQ(CreateKey(kCurrentUser, (std::string("Software\\E\\") + sub).c_str(), &k), err::kSuccess);
        CloseKey(k);
    }
    SetDword(kCurrentUser, "Software\\E", "second", 2);
    SetDword(kCurrentUser, "Software\\E", "first", 1);
    SetDword(kCurrentUser, "Software\\E", "SECOND", 3);  // same value: keeps its place

    Key e;
    ASSERT_EQ(OpenKey(kCurrentUser, "Software\\E", &e), err::kSuccess);
    std::vector<std::string> keys;
    char name[64];
    uint32_t i = 0;
    for (;; ++i) {
        uint32_t n = sizeof(name);
        uint32_t rc = EnumKey(e, i, name, &n);
        if (rc == err::kNoMoreItems) break;
        ASSERT_EQ(rc, err::kSuccess);
        EXPECT_EQ(n, std::strlen(name));
        keys.push_back(name);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"alpha", "Beta", "Zeta"}));

    uint32_t tiny = 3;
    EXPECT_EQ(EnumKey(e, 0, name, &tiny), err::kMoreData);

    std::vector<std::pair<std::string, uint32_t>> values;
    for (i = 0;; ++i) {
        uint32_t n = sizeof(name), type = 0, data = 0, size = sizeof(data);
        uint32_t rc = EnumValue(e, i, name, &n, &type, reinterpret_cast<uint8_t*>(&data), &size);
        if (rc == err::kNoMoreItems) break;
        ASSERT_EQ(rc, err::kSuccess);
        values.emplace_back(name, data);
    }
    EXPECT_EQ(values, (std::vector<std::pair<std::string, uint32_t>>{{"second", 3}, {"first", 1}}));

    uint32_t subKeys = 0, valueCount = 0, maxSub = 0;
    EXPECT_EQ(QueryInfoKey(e, &subKeys, &valueCount, &maxSub), err::kSuccess);
    EXPECT_EQ(subKeys, 3u);
    EXPECT_EQ(valueCount, 2u);
    EXPECT_EQ(maxSub, 5u);
    CloseKey(e);
}

TEST_F(RegistryTest, DeleteTreeRemovesEverythingBelowAndStaleHandlesSeeIt) {
    SetString(kLocalMachine, "Software\\Games\\G1\\Deep\\Deeper", "v", "x");
    SetString(kLocalMachine, "Software\\Games\\G1", "Folder", "C:\\G1");
    SetString(kLocalMachine, "Software\\Games\\G2", "Folder", "C:\\G2");
    Key deep;
    ASSERT_EQ(OpenKey(kLocalMachine, "Software\\Games\\G1\\Deep", &deep), err::kSuccess);

    // A key with subkeys is not deleted by DeleteKey.
    EXPECT_EQ(DeleteKey(kLocalMachine, "Software\\Games\\G1"), err::kAccessDenied);
    EXPECT_EQ(DeleteTree(kLocalMachine, "software\\games\\g1"), err::kSuccess);

    Key gone;
    EXPECT_EQ(OpenKey(kLocalMachine, "Software\\Games\\G1", &gone), err::kFileNotFound);
    EXPECT_FALSE(GetString(kLocalMachine, "Software\\Games\\G1\\Deep\\Deeper", "v"));
    EXPECT_EQ(GetString(kLocalMachine, "Software\\Games\\G2", "Folder"), "C:\\G2");
    uint32_t one = 1;
    EXPECT_EQ(SetValue(deep, "x", kDword, reinterpret_cast<uint8_t*>(&one), 4), kKeyDeleted);
    Key recreated;
    EXPECT_EQ(CreateKey(deep, "child", &recreated), kKeyDeleted);
    CloseKey(deep);

    // With no subkey the key is emptied but kept.
    Key games;
    ASSERT_EQ(OpenKey(kLocalMachine, "Software\\Games", &games), err::kSuccess);
    SetDword(kLocalMachine, "Software\\Games", "n", 1);
    EXPECT_EQ(DeleteTree(games, nullptr), err::kSuccess);
    uint32_t subKeys = 9, values = 9;
    EXPECT_EQ(QueryInfoKey(games, &subKeys, &values), err::kSuccess);
    EXPECT_EQ(subKeys, 0u);
    EXPECT_EQ(values, 0u);
    CloseKey(games);

    EXPECT_EQ(DeleteTree(kLocalMachine, ""), err::kSuccess);  // empties the root
    EXPECT_EQ(DeleteTree(kLocalMachine, "NoSuchKey"), err::kFileNotFound);
}

TEST_F(RegistryTest, CopyTreeMergesIntoTheDestination) {
    SetString(kLocalMachine, "Software\\Portal\\Game", "Home", "C:\\ozzo");
    SetDword(kLocalMachine, "Software\\Portal\\Game\\Sub", "n", 5);
    SetString(kCurrentUser, "Software\\Portal\\Game", "Home", "old");
    SetString(kCurrentUser, "Software\\Portal\\Game", "Keep", "mine");
    Key dest;
    ASSERT_EQ(CreateKey(kCurrentUser, "Software\\Portal\\Game", &dest), err::kSuccess);
    EXPECT_EQ(CopyTree(kLocalMachine, "Software\\Portal\\Game", dest), err::kSuccess);
    EXPECT_EQ(GetString(kCurrentUser, "Software\\Portal\\Game", "Home"), "C:\\ozzo");
    EXPECT_EQ(GetString(kCurrentUser, "Software\\Portal\\Game", "Keep"), "mine");
    EXPECT_EQ(GetDword(kCurrentUser, "Software\\Portal\\Game\\Sub", "n"), 5u);
    EXPECT_EQ(CopyTree(kLocalMachine, "Software\\Missing", dest), err::kFileNotFound);
    CloseKey(dest);

    // Into its own subkey: copies what was there, once.
    Key inner;
    ASSERT_EQ(CreateKey(kLocalMachine, "Software\\Portal\\Game\\Sub\\Copy", &inner), err::kSuccess);
    EXPECT_EQ(CopyTree(kLocalMachine, "Software\\Portal\\Game", inner), err::kSuccess);
    EXPECT_EQ(GetDword(kLocalMachine, "Software\\Portal\\Game\\Sub\\Copy\\Sub", "n"), 5u);
    Key deepest;
    EXPECT_EQ(OpenKey(inner, "Sub\\Copy\\Sub\\Copy", &deepest), err::kFileNotFound);
    CloseKey(inner);
}

TEST_F(RegistryTest, HostileNamesAreJustNames) {
    const std::vector<std::string> names = {
        "O'Brien",  "x\"; DROP TABLE keys; --", "'); DELETE FROM vals; --", "100%_match", "a\x01z", "ünïcødé",
    };
    for (const auto& n : names) {
        ASSERT_EQ(SetString(kCurrentUser, "Software\\" + n, n, n), err::kSuccess) << n;
    }
    for (const auto& n : names) EXPECT_EQ(GetString(kCurrentUser, "Software\\" + n, n), n) << n;
    // LIKE-style wildcards do not match other names.
    EXPECT_FALSE(GetString(kCurrentUser, "Software\\100%_MATCH_", "100%_match"));

    Key k;
    EXPECT_EQ(CreateKey(kCurrentUser, (std::string(256, 'k')).c_str(), &k), err::kInvalidParameter);
    EXPECT_EQ(OpenKey(kCurrentUser, "Software\\\\O'Brien\\", &k), err::kSuccess);  // empty names skipped
    CloseKey(k);
}

TEST_F(RegistryTest, RootNames) {
    EXPECT_EQ(RootFromName("HKEY_LOCAL_MACHINE"), kLocalMachine);
    EXPECT_EQ(RootFromName("hkcu"), kCurrentUser);
    EXPECT_EQ(RootFromName("HKEY_CLASSES_ROOT"), kClassesRoot);
    EXPECT_EQ(RootFromName("HKEY_USERS"), kUsers);
    EXPECT_FALSE(RootFromName("HKEY_CURRENT"));
    EXPECT_FALSE(RootFromName(""));
}

TEST_F(RegistryTest, AnotherProcessSeesOurWritesAndWeSeeIts) {
    ASSERT_EQ(SetString(kCurrentUser, "Software\\Shared", "FromParent", "p"), err::kSuccess);
    EXPECT_EQ(RunReg({"query", "HKCU\\Software\\Shared", "/v", "fromparent"}), 0u);
    EXPECT_EQ(RunReg({"add", "HKCU\\Software\\Shared", "/v", "FromChild", "/t", "REG_DWORD", "/d", "0x2a"}), 0u);
    EXPECT_EQ(GetDword(kCurrentUser, "Software\\Shared", "FromChild"), 42u);
    EXPECT_EQ(RunReg({"delete", "HKCU\\Software\\Shared"}), 0u);
    EXPECT_FALSE(GetString(kCurrentUser, "Software\\Shared", "FromParent"));
    EXPECT_EQ(RunReg({"query", "HKCU\\Software\\Shared"}), 1u);
    EXPECT_EQ(RunReg({"add", "HKXX\\Software", "/v", "x"}), 1u);
}

// A registry file that cannot be opened is named with its cause by every
// command of the tool, not only as a Windows error number.
TEST_F(RegistryTest, TheToolNamesARegistryFileItCannotOpen) {
    const std::filesystem::path db = root_.path() / "registry.db";
    std::filesystem::create_directory(db);  // where the file belongs
    const std::vector<std::vector<std::string>> commands = {
        {"add", "HKCU\\Software\\Pel", "/v", "x", "/d", "y"},
        {"query", "HKCU\\Software\\Pel"},
        {"delete", "HKCU\\Software\\Pel", "/f"},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command[0]);
        EXPECT_EQ(RunReg(command), 1u);
        std::ifstream in(root_.path() / "reg.out");
        const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(out.find("ERROR: cannot open the registry " + db.string() + ": unable to open database file ("),
                  std::string::npos)
            << out;
    }
}

TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
    constexpr int kThreads = 4, kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                SetDword(kCurrentUser, "Software\\Conc\\T" + std::to_string(t), "v" + std::to_string(i),
                         static_cast<uint32_t>(i));
            }
        });
    }
    // A second process writes at the same time.
    EXPECT_EQ(RunReg({"add", "HKCU\\Software\\Conc\\Child", "/v", "c", "/d", "yes"}), 0u);
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        Key k;
        ASSERT_EQ(OpenKey(kCurrentUser, ("Software\\Conc\\T" + std::to_string(t)).c_str(), &k), err::kSuccess);
        uint32_t values = 0;
        QueryInfoKey(k, nullptr, &values);
        EXPECT_EQ(values, static_cast<uint32_t>(kEach));
        CloseKey(k);
    }
    EXPECT_EQ(GetString(kCurrentUser, "Software\\Conc\\Child", "c"), "yes");
}

}  // namespace
