// HKLM in two layers: the machine's under a system root, the user's in the
// state root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "plat/paths.h"
#include "plat/registry.h"
#include "childprocess.h"
#include "otheruser.h"
#include "testsupport.h"

namespace {

using namespace plat;
using namespace plat::reg;
namespace fs = std::filesystem;

class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* prev = getenv(name)) previous_ = prev;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (previous_) {
            setenv(name_, previous_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> previous_;
};

using pelmora::test::ReadFile;

class MachineLayerTest : public ::testing::Test {
protected:
    pelmora::test::ScopedStateRoot root_;
    pelmora::test::TempDir system_;
    std::optional<ScopedEnv> systemEnv_;
    fs::path reg_ = pelmora::test::ProgramDir() / "reg";

    void SetUp() override {
        ::chmod(system_.path().c_str(), 0755);
        systemEnv_.emplace("PELMORA_SYSTEM_ROOT", system_.path().string());
    }

    // Runs the reg tool (optionally through `prefix`, e.g. setpriv, a host
    // program started by the shell) with its own state root and our system
    // root; its exit code, output in `out`.
    uint32_t RunReg(const fs::path& stateRoot, const std::vector<std::string>& args, std::string* out = nullptr,
                    const std::vector<std::string>& prefix = {}) {
        auto quote = [](const std::string& a) { return pelmora::test::ShellQuoted(a); };
        std::string command = "env -i PATH=/usr/bin:/bin " + quote("PELMORA_ROOT=" + stateRoot.string()) + " " +
                              quote("PELMORA_SYSTEM_ROOT=" + system_.path().string());
        for (const auto& a : prefix) command += " " + quote(a);
        command += " " + quote(reg_.string());
        for (const auto& a : args) command += " " + quote(a);
        fs::path output = system_.path().parent_path() / (system_.path().filename().string() + ".out");
        command += " >" + quote(output.string()) + " 2>&1";
        int status = std::system(command.c_str());
        if (out != nullptr) *out = ReadFile(output);
        fs::remove(output);
        return WIFEXITED(status) ? static_cast<uint32_t>(WEXITSTATUS(status)) : 999u;
    }
};

TEST_F(MachineLayerTest, SystemRootRules) {
    EXPECT_EQ(SystemRoot(), system_.path());
    EXPECT_EQ(SystemDatabasePath(), (system_.path() / "registry.db").string());
    // A folder others may write to is not trusted with machine state.
    ::chmod(system_.path().c_str(), 0777);
    EXPECT_TRUE(SystemRoot().empty());
    ::chmod(system_.path().c_str(), 0755);
    {
        ScopedEnv none("PELMORA_SYSTEM_ROOT", "");
        EXPECT_TRUE(SystemRoot().empty());
    }
    {
        ScopedEnv missing("PELMORA_SYSTEM_ROOT", (system_.path() / "absent").string());
        EXPECT_TRUE(SystemRoot().empty());
    }
    // Machine-wide folders follow the system root; the user's stay in the state root.
    struct Case {
        SpecialFolder folder;
        bool machine;
    } cases[] = {
        {SpecialFolder::kWindows, true},      {SpecialFolder::kSystem, true},
        {SpecialFolder::kProgramFiles, true}, {SpecialFolder::kCommonAppData, true},
        {SpecialFolder::kCommonDesktop, true}, {SpecialFolder::kCommonPrograms, true},
        {SpecialFolder::kTemp, false},        {SpecialFolder::kAppData, false},
        {SpecialFolder::kDesktop, false},     {SpecialFolder::kPrograms, false},
    };
    for (const auto& c : cases) {
        fs::path p = Folder(c.folder);
        fs::path base = c.machine ? system_.path() : root_.path();
        EXPECT_EQ(p.string().rfind((base / "drives" / "c").string(), 0), 0u) << p;
        EXPECT_TRUE(fs::is_directory(p)) << p;
    }
    EXPECT_EQ(ResolvePath("c:\\WINDOWS\\system32\\x.dll"), Folder(SpecialFolder::kSystem) / "x.dll");
    EXPECT_EQ(ResolvePath("D:\\Program Files\\x"), root_.path() / "drives" / "d" / "Program Files" / "x");
}

TEST_F(MachineLayerTest, TwoProcessesShareTheMachineLayer) {
    pelmora::test::TempDir otherRoot;
    ASSERT_EQ(SetString(kLocalMachine, "Software\\Pel\\Game", "Path", "/games/one"), err::kSuccess);
    ASSERT_TRUE(fs::exists(system_.path() / "registry.db"));
    EXPECT_EQ(fs::status(system_.path() / "registry.db").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    std::string out;
    ASSERT_EQ(RunReg(otherRoot.path(), {"query", "HKLM\\Software\\Pel\\Game", "/v", "Path"}, &out), 0u);
    EXPECT_NE(out.find("/games/one"), std::string::npos) << out;
    ASSERT_EQ(RunReg(otherRoot.path(), {"add", "HKLM\\Software\\Pel\\Game", "/v", "Ver", "/t", "REG_DWORD", "/d", "7"}),
              0u);
    EXPECT_EQ(GetDword(kLocalMachine, "Software\\Pel\\Game", "Ver"), 7u);

    // Neither state root holds the machine's values.
    ScopedEnv none("PELMORA_SYSTEM_ROOT", "");
    EXPECT_FALSE(GetString(kLocalMachine, "Software\\Pel\\Game", "Path"));
}

TEST_F(MachineLayerTest, TheUsersLayerComesFirstAndEnumerationsMerge) {
    {
        // Without a system root HKLM is the user's own layer.
        ScopedEnv none("PELMORA_SYSTEM_ROOT", "");
        ASSERT_EQ(SetString(kLocalMachine, "Software\\Pel", "Shared", "user"), err::kSuccess);
        ASSERT_EQ(SetString(kLocalMachine, "Software\\Pel\\UserOnly", "A", "1"), err::kSuccess);
    }
    ASSERT_EQ(SetString(kLocalMachine, "Software\\Pel", "Shared", "machine"), err::kSuccess);
    ASSERT_EQ(SetString(kLocalMachine, "Software\\Pel", "MachineOnly", "m"), err::kSuccess);
    ASSERT_EQ(SetString(kLocalMachine, "Software\\Pel\\machineKey", "B", "2"), err::kSuccess);
    ASSERT_EQ(SetString(kLocalMachine, "Software\\Pel\\USERONLY", "C", "3"), err::kSuccess);

    EXPECT_EQ(GetString(kLocalMachine, "Software\\Pel", "Shared"), "user");
    EXPECT_EQ(GetString(kLocalMachine, "Software\\Pel", "MachineOnly"), "m");
    EXPECT_EQ(GetString(kLocalMachine, "Software\\Pel\\UserOnly", "C"), "3");

    Key key;
    ASSERT_EQ(OpenKey(kLocalMachine, "SOFTWARE\\pel", &key), err::kSuccess);
    std::vector<std::string> keys, values;
    char name[256];
    for (uint32_t i = 0;; ++i) {
        uint32_t size = sizeof(name);
        if (EnumKey(key, i, name, &size) != err::kSuccess) break;
        keys.emplace_back(name);
    }
    for (uint32_t i = 0;; ++i) {
        uint32_t size = sizeof(name);
        if (EnumValue(key, i, name, &size, nullptr, nullptr, nullptr) != err::kSuccess) break;
        values.emplace_back(name);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"machineKey", "UserOnly"}));
    EXPECT_EQ(values, (std::vector<std::string>{"Shared", "MachineOnly"}));
    uint32_t subKeys = 0, valueCount = 0;
    EXPECT_EQ(QueryInfoKey(key, &subKeys, &valueCount), err::kSuccess);
    EXPECT_EQ(subKeys, 2u);
    EXPECT_EQ(valueCount, 2u);

    // A process that may write the machine layer deletes from both.
    EXPECT_EQ(DeleteValue(key, "Shared"), err::kSuccess);
    EXPECT_EQ(GetString(kLocalMachine, "Software\\Pel", "Shared"), std::nullopt);
    EXPECT_EQ(DeleteKey(key, "UserOnly"), err::kSuccess);
    Key gone;
    EXPECT_EQ(OpenKey(key, "UserOnly", &gone), err::kFileNotFound);

    // Copies read the merged view.
    Key dest;
    ASSERT_EQ(CreateKey(kCurrentUser, "Software\\Copy", &dest), err::kSuccess);
    EXPECT_EQ(CopyTree(key, nullptr, dest), err::kSuccess);
    EXPECT_EQ(GetString(kCurrentUser, "Software\\Copy\\machineKey", "B"), "2");
    EXPECT_EQ(GetString(kCurrentUser, "Software\\Copy", "MachineOnly"), "m");
    EXPECT_EQ(DeleteTree(kLocalMachine, "Software\\Pel"), err::kSuccess);
    EXPECT_EQ(QueryValue(key, "MachineOnly", nullptr, nullptr, nullptr), kKeyDeleted);
    CloseKey(dest);
    CloseKey(key);
}

TEST_F(MachineLayerTest, AnotherUserReadsTheMachineLayerAndWritesItsOwn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop a child to another user";
    ASSERT_EQ(SetString(kLocalMachine, "Software\\Pel", "Install", "/opt/pel"), err::kSuccess);
    pelmora::test::TempDir childRoot;
    ASSERT_EQ(::chown(childRoot.path().c_str(), 65534, 65534), 0);
    const std::vector<std::string> asNobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                               "--clear-groups"};
    // The build tree may lie where the other user cannot enter (a home
    // folder): it runs a copy of the tool and its libraries.
    pelmora::test::ReachableCopies programs(pelmora::test::WithOurLibraries(pelmora::test::ProgramDir() / "reg"));
    reg_ = programs / "reg";

    std::string out;
    ASSERT_EQ(RunReg(childRoot.path(), {"query", "HKLM\\Software\\Pel", "/v", "Install"}, &out, asNobody), 0u)
        << out;
    EXPECT_NE(out.find("/opt/pel"), std::string::npos) << out;
    // Its writes land in its own layer: the machine keeps its value.
    ASSERT_EQ(RunReg(childRoot.path(), {"add", "HKLM\\Software\\Pel", "/v", "Install", "/d", "/home/x", "/f"}, &out,
                     asNobody),
              0u)
        << out;
    ASSERT_EQ(RunReg(childRoot.path(), {"add", "HKLM\\Software\\Pel\\Mine", "/v", "V", "/d", "own"}, &out, asNobody),
              0u)
        << out;
    EXPECT_EQ(GetString(kLocalMachine, "Software\\Pel", "Install"), "/opt/pel");
    EXPECT_FALSE(GetString(kLocalMachine, "Software\\Pel\\Mine", "V"));
    ASSERT_EQ(RunReg(childRoot.path(), {"query", "HKLM\\Software\\Pel", "/s"}, &out, asNobody), 0u) << out;
    EXPECT_NE(out.find("/home/x"), std::string::npos) << out;
    EXPECT_NE(out.find("own"), std::string::npos) << out;
    EXPECT_EQ(out.find("/opt/pel"), std::string::npos) << out;
    // Deleting removes its own copy, and the machine's value shows again;
    // what only the machine has it may not delete.
    EXPECT_EQ(RunReg(childRoot.path(), {"delete", "HKLM\\Software\\Pel", "/f"}, &out, asNobody), 0u) << out;
    ASSERT_EQ(RunReg(childRoot.path(), {"query", "HKLM\\Software\\Pel", "/v", "Install"}, &out, asNobody), 0u);
    EXPECT_NE(out.find("/opt/pel"), std::string::npos) << out;
    EXPECT_NE(RunReg(childRoot.path(), {"delete", "HKLM\\Software\\Pel", "/v", "Install", "/f"}, &out, asNobody),
              0u)
        << out;
    EXPECT_EQ(GetString(kLocalMachine, "Software\\Pel", "Install"), "/opt/pel");
}

}  // namespace
