// StartRuntime reached by number, and the loader with libraries that are
// missing or have no entry point.
#include <gtest/gtest.h>

#include <filesystem>

#include "RuntimeInternal.h"
#include "plat/dialogs.h"
#include "plat/module.h"
#include "testsupport.h"

namespace {

class StartTest : public ::testing::Test {
protected:
    void SetUp() override {
        plat::DialogRecorder::ForceHeadless(true);
        previous_ = std::filesystem::current_path();
        std::filesystem::copy_file(std::filesystem::path(SOLVANE_RUNTIME_DATA) / "message.runtime.xml",
                                   folder_.path() / "message.runtime.xml");
        std::filesystem::current_path(folder_.path());
    }
    void TearDown() override {
        std::filesystem::current_path(previous_);
        plat::DialogRecorder::ForceHeadless(false);
    }
    pelmora::test::ScopedStateRoot root_;
    pelmora::test::TempDir folder_;
    std::filesystem::path previous_;
};

TEST_F(StartTest, ExportOneRunsAndReturns4096WithoutServiceLibraries) {
    plat::Module* runtime =
        plat::LoadModule((pelmora::test::ProgramDir() / "libSolvaneRuntime.so").string());
    ASSERT_NE(runtime, nullptr) << plat::LastModuleError();
    auto start = reinterpret_cast<int32_t (*)(const char*)>(plat::GetExportByOrdinal(runtime, 1));
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(plat::GetExport(runtime, "StartRuntime"), nullptr);  // by number only
    EXPECT_EQ(start("line"), 4096);
    // The listen window went with it.
    EXPECT_EQ(plat::FindWindow("solvanelistenhwnd", nullptr, plat::FindIn::kMessageOnly), 0u);
    plat::FreeModule(runtime);
}

TEST_F(StartTest, MissingLibrariesAndLibrariesWithoutEntryPointDoNotRun) {
    auto facade = std::make_unique<CFacadeRuntime>();
    // A library that exists but has no "ExecuteService" (the platform
    // library itself), and one that does not exist.
    std::vector<std::string> modules = {(pelmora::test::ProgramDir() / "libplatform.so").string(),
                                        "SolvaneNoSuchService.dll"};
    ASSERT_EQ(facade->InitializeRuntime("", &modules), SOLVANE_RETURN_OK);
    EXPECT_NE(plat::FindWindow("solvanelistenhwnd", nullptr, plat::FindIn::kMessageOnly), 0u);
    EXPECT_EQ(facade->Run(), 0);
    facade.reset();
    EXPECT_EQ(plat::FindWindow("solvanelistenhwnd", nullptr, plat::FindIn::kMessageOnly), 0u);
}

}  // namespace
