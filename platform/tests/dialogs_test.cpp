#include "plat/dialogs.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "plat/dialogthread.h"

#include "plat/process.h"
#include "plat/paths.h"
#include "testsupport.h"

namespace {

using namespace plat;

class DialogsTest : public ::testing::Test {
protected:
    void SetUp() override {
        DialogRecorder::ForceHeadless(true);
        DialogRecorder::Reset();
    }
};

// Work handed to the named GTK thread runs there and the caller waits for
// it; on that thread itself, and with no thread named, it runs in place.
TEST(DialogThread, WorkRunsOnTheNamedThreadAndTheCallerWaits) {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    bool stop = false;
    std::thread::id gtkThread, ranOn, nestedRanOn;
    std::thread gtk([&] {
        SetDialogThread([&](std::function<void()> fn) {
            std::lock_guard<std::mutex> lock(mu);
            queue.push_back(std::move(fn));
            cv.notify_all();
        });
        {
            std::lock_guard<std::mutex> lock(mu);
            gtkThread = std::this_thread::get_id();
            cv.notify_all();
        }
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock<std::mutex> lock(mu);
                cv.wait(lock, [&] { return stop || !queue.empty(); });
                if (queue.empty()) break;
                fn = std::move(queue.front());
                queue.pop_front();
            }
            fn();
        }
    });
    {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return gtkThread != std::thread::id(); });
    }
    RunOnDialogThread([&] {
        ranOn = std::this_thread::get_id();
        RunOnDialogThread([&] { nestedRanOn = std::this_thread::get_id(); });
    });
    EXPECT_EQ(ranOn, gtkThread);
    EXPECT_EQ(nestedRanOn, gtkThread);
    {
        std::lock_guard<std::mutex> lock(mu);
        stop = true;
        cv.notify_all();
    }
    gtk.join();
    SetDialogThread(nullptr);
    RunOnDialogThread([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST_F(DialogsTest, RecorderAnswersAsScriptedAndKeepsTheTexts) {
    DialogRecorder::Script(id::kNo);
    DialogRecorder::Script(id::kRetry);
    DialogRecorder::ScriptText(std::string("typed"));
    DialogRecorder::ScriptText(std::nullopt);

    EXPECT_EQ(MessageBox(0, "Close the browser?", "ozzoSetup", mb::kYesNo | mb::kIconInformation), id::kNo);
    EXPECT_EQ(MessageBox(0, "Download failed", "KLauncher", mb::kRetryCancel), id::kRetry);
    EXPECT_EQ(Prompt(0, "Name?", "Ask"), "typed");
    EXPECT_EQ(Prompt(0, "Again?", "Ask", "init"), std::nullopt);
    // Script used up: default buttons and initial texts.
    EXPECT_EQ(MessageBox(0, "x", "c", mb::kYesNoCancel | mb::kDefButton3), id::kCancel);
    EXPECT_EQ(Prompt(0, "p", "c", "init"), "init");

    auto records = DialogRecorder::Records();
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(records[0].caption, "ozzoSetup");
    EXPECT_EQ(records[0].text, "Close the browser?");
    EXPECT_EQ(records[0].type, mb::kYesNo | mb::kIconInformation);
    EXPECT_EQ(records[0].answer, "7");
    EXPECT_EQ(records[3].answer, "<cancel>");
}

// No one sees the recorder's boxes, so their texts also reach standard
// error, one box per line, later lines of a text indented.
TEST_F(DialogsTest, RecordedBoxesAndPromptsAreEchoedOnStandardError) {
    const std::string program = ProgramPath().filename().string();
    testing::internal::CaptureStderr();
    MessageBox(0, "Failed to update.[81]", "ozzo DIVUVEZ", mb::kOk);
    MessageBox(0, "XML Parsing error inside file 'Solvane.xml'.\nFile was not found\n", "XML Parsing error",
               mb::kOk | mb::kIconError);
    Prompt(0, "Name?", "Ask", "init");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, program + ": ozzo DIVUVEZ: Failed to update.[81]\n" + program +
                       ": XML Parsing error: XML Parsing error inside file 'Solvane.xml'.\n  File was not found\n" +
                       program + ": Ask: Name?\n");
}

// A question whose default would do harm unseen gets its safe answer when
// no one answers it, and says so on standard error; a script still wins.
TEST_F(DialogsTest, UnansweredRiskyQuestionGetsItsSafeAnswerAndSaysSo) {
    const std::string program = ProgramPath().filename().string();
    const struct {
        const char* name;
        uint32_t type;
        int safe;
        int scripted;  // 0: none
        int want;
        const char* says;
    } cases[] = {
        {"restart", mb::kYesNo, id::kNo, 0, id::kNo, "answered No (the safe choice without a display)"},
        {"install", mb::kOkCancel, id::kCancel, 0, id::kCancel, "answered Cancel (the safe choice without a display)"},
        {"scripted", mb::kYesNo, id::kNo, id::kYes, id::kYes, "answered Yes (as scripted)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DialogRecorder::Reset();
        if (c.scripted != 0) DialogRecorder::Script(c.scripted);
        testing::internal::CaptureStderr();
        EXPECT_EQ(AskSafely(0, "Restart now?", "Setup", c.type, c.safe), c.want);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, program + ": Setup: Restart now?\n" + program + ": Setup: " + c.says + "\n");
        ASSERT_EQ(DialogRecorder::Records().size(), 1u);
        EXPECT_EQ(DialogRecorder::Records()[0].answer, std::to_string(c.want));
    }
    // A plain box keeps its default button.
    DialogRecorder::Reset();
    testing::internal::CaptureStderr();
    EXPECT_EQ(MessageBox(0, "Restart now?", "Setup", mb::kYesNo), id::kYes);
    testing::internal::GetCapturedStderr();
}

// A program that would wait for a person asks whether a script answers the
// next box; only box answers count, and each box takes one.
TEST_F(DialogsTest, AScriptedAnswerIsSeenBeforeTheBoxTakesIt) {
    EXPECT_FALSE(ScriptedAnswerWaiting());
    DialogRecorder::ScriptText(std::string("typed"));
    EXPECT_FALSE(ScriptedAnswerWaiting());
    DialogRecorder::Script(id::kOk);
    EXPECT_TRUE(ScriptedAnswerWaiting());
    EXPECT_TRUE(ScriptedAnswerWaiting());  // looking takes nothing
    testing::internal::CaptureStderr();
    EXPECT_EQ(Prompt(0, "Name?", "Ask"), "typed");
    EXPECT_TRUE(ScriptedAnswerWaiting());
    EXPECT_EQ(AskSafely(0, "Install?", "Setup", mb::kOkCancel, id::kCancel), id::kOk);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ScriptedAnswerWaiting());
}

TEST_F(DialogsTest, ProgressWindowNeedsADisplay) {
    // The recorder stands in for boxes only; progress has no window then.
    EXPECT_EQ(plat::ProgressWindow::Open("Updating", "Files"), nullptr);
}

TEST_F(DialogsTest, DefaultButtons) {
    struct Case {
        uint32_t type;
        int want;
    } cases[] = {
        {mb::kOk, id::kOk},
        {mb::kOkCancel | mb::kDefButton2, id::kCancel},
        {mb::kAbortRetryIgnore | mb::kDefButton3, id::kIgnore},
        {mb::kYesNo, id::kYes},
        {mb::kYesNo | mb::kDefButton2, id::kNo},
        {mb::kRetryCancel | mb::kIconError, id::kRetry},
        {0xE, id::kOk},  // unknown type
    };
    for (const auto& c : cases) EXPECT_EQ(DefaultAnswer(c.type), c.want) << c.type;
}

TEST(DialogsEnv, ScriptAndLogFromTheEnvironment) {
    pelmora::test::TempDir dir;
    std::string log = (dir.path() / "boxes.log").string();
    setenv("PELMORA_HEADLESS", "1", 1);
    setenv("PELMORA_DIALOG_ANSWERS", "2,text:hello,cancel,6", 1);
    setenv("PELMORA_DIALOG_LOG", log.c_str(), 1);
    DialogRecorder::Reset();
    EXPECT_FALSE(DialogsHaveDisplay());
    EXPECT_TRUE(ScriptedAnswerWaiting());
    EXPECT_EQ(MessageBox(0, "line1\nline2", "cap\ttab", mb::kOkCancel), id::kCancel);
    EXPECT_EQ(Prompt(0, "q", "c"), "hello");
    EXPECT_EQ(Prompt(0, "q", "c"), std::nullopt);
    EXPECT_TRUE(ScriptedAnswerWaiting());
    EXPECT_EQ(MessageBox(0, "t", "c", mb::kYesNo), id::kYes);
    EXPECT_FALSE(ScriptedAnswerWaiting());
    std::ifstream in(log);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "cap\\ttab\tline1\\nline2\t1\t2");
    // Headless programs never load GTK.
    for (const auto& module : ListModules(CurrentProcessId())) {
        EXPECT_EQ(module.find("gtk"), std::string::npos) << module;
    }
    unsetenv("PELMORA_DIALOG_ANSWERS");
    unsetenv("PELMORA_DIALOG_LOG");
}

// Each item of PELMORA_DIALOG_ANSWERS is read whole: only a button number
// answers as scripted; any other spelling answers its box with the safe
// choice (AskSafely's, else Cancel, else No) and is named on standard error.
TEST(DialogsEnv, AnItemThatIsNoButtonNumberTakesTheSafeAnswer) {
    setenv("PELMORA_HEADLESS", "1", 1);
    const struct {
        const char* item;
        uint32_t type;
        std::optional<int> safe;  // asked with AskSafely
        int want;
        bool named;  // said on standard error as no button
    } cases[] = {
        {"1", mb::kOkCancel, id::kCancel, id::kOk, false},
        {"6", mb::kYesNo, std::nullopt, id::kYes, false},
        {" 7 ", mb::kYesNo, std::nullopt, id::kNo, false},
        {"2", mb::kOkCancel, std::nullopt, id::kCancel, false},
        {"1x", mb::kOkCancel, id::kCancel, id::kCancel, true},
        {"1x", mb::kOkCancel, std::nullopt, id::kCancel, true},
        {"6x", mb::kYesNo, std::nullopt, id::kNo, true},
        {"6x", mb::kYesNoCancel, std::nullopt, id::kCancel, true},
        {"6x", mb::kYesNo, id::kNo, id::kNo, true},
        {"6.0", mb::kYesNo, std::nullopt, id::kNo, true},
        {"+6", mb::kYesNo, std::nullopt, id::kNo, true},
        {"06", mb::kYesNo, std::nullopt, id::kNo, true},
        {"0", mb::kOkCancel, std::nullopt, id::kCancel, true},
        {"8", mb::kYesNo, std::nullopt, id::kNo, true},
        {"yes", mb::kYesNo, std::nullopt, id::kNo, true},
        {"4294967302", mb::kYesNo, std::nullopt, id::kNo, true},
        {"1x", mb::kRetryCancel, std::nullopt, id::kCancel, true},
        {"3x", mb::kAbortRetryIgnore, std::nullopt, id::kAbort, true},
        {"1x", mb::kOk, std::nullopt, id::kOk, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.item + "\" type " + std::to_string(c.type));
        // The item is followed by one that reads: the queue keeps its order.
        setenv("PELMORA_DIALOG_ANSWERS", (std::string(c.item) + ",1").c_str(), 1);
        DialogRecorder::Reset();
        testing::internal::CaptureStderr();
        const int answer = c.safe ? AskSafely(0, "Install it?", "Asked", c.type, *c.safe)
                                  : MessageBox(0, "Install it?", "Asked", c.type);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(answer, c.want);
        const std::string named = std::string("Asked: the scripted answer \"") + c.item + "\" is no button";
        EXPECT_EQ(err.find(named) != std::string::npos, c.named) << err;
        // Asked safely (Cancel): OK comes only from the next scripted item.
        EXPECT_EQ(AskSafely(0, "Next", "Next", mb::kOkCancel, id::kCancel), id::kOk);
    }
    unsetenv("PELMORA_DIALOG_ANSWERS");
    DialogRecorder::Reset();
}

}  // namespace
