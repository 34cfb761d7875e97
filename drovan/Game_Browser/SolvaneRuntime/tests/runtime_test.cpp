// The runtime host seen from its clients: registration, routing, replies,
// service waits, closing, and what the listen window refuses.
#include <atomic>

#include "RuntimeClient.h"

namespace {

auto Named(const char* name) {
    return [name](const Received& r) { return r.name == name; };
}

TEST_F(RuntimeTest, RegistAnswersWithCommandLineAndRefusesTakenName) {
    auto first = std::make_unique<RawClient>(listen_);
    auto second = std::make_unique<RawClient>(listen_);
    first->Request("regist", "solvaneui");
    uint32_t status = 0;
    ASSERT_TRUE(first->WaitReply("regist", &status));
    EXPECT_EQ(status, SOLVANE_RETURN_OK);
    EXPECT_EQ(first->All()[0].commandLine, "--test line");

    second->Request("regist", "solvaneui");
    ASSERT_TRUE(second->WaitReply("regist", &status));
    EXPECT_EQ(status, SOLVANE_RETURN_SAMENAME);
    EXPECT_EQ(second->All()[0].commandLine, "--test line");  // also in a failed reply
    EXPECT_FALSE(plat::DialogRecorder::Records().empty());   // the user saw the code's text

    // The refused client stays unnamed and still gets messages for "all".
    ASSERT_NE(Table()->GetSolvaneService(second->Window()), nullptr);
    EXPECT_EQ(Table()->GetSolvaneService(second->Window())->name, "");
    first->Send(first->Make("testsvc", "note"));
    EXPECT_TRUE(second->WaitFor(Named("note")));

    // "ready" under an unknown name: 96.
    second->Request("ready", "nobody");
    ASSERT_TRUE(second->WaitReply("ready", &status));
    EXPECT_EQ(status, SOLVANE_RETURN_SERVICEMESSAGE);
}

TEST_F(RuntimeTest, RoutingByDestination) {
    auto info = Service("systeminfo");
    auto ui = Service("solvaneui");
    auto unnamed = std::make_unique<RawClient>(listen_);
    unnamed->Send(unnamed->Make("testsvc", "tell"));  // makes its entry; goes to systeminfo
    ASSERT_TRUE(info->WaitFor(Named("tell")));

    struct Case {
        const char* message;
        RawClient* sender;
        bool toInfo, toUi, toUnnamed;
    } cases[] = {
        {"note", ui.get(), true, true, true},      // "all": unnamed entries and the sender too
        {"tell", ui.get(), true, false, false},    // one named destination
        {"tell", info.get(), true, false, false},  // the sender itself when it is the destination
    };
    for (const Case& c : cases) {
        info->Clear();
        ui->Clear();
        unnamed->Clear();
        c.sender->Send(c.sender->Make("testsvc", c.message));
        // A final "note" to all marks the end of the case's deliveries.
        c.sender->Send(c.sender->Make("testsvc", "note"));
        const size_t extra = std::string(c.message) == "note" ? 1 : 0;
        for (RawClient* client : {info.get(), ui.get(), unnamed.get()}) {
            ASSERT_TRUE(client->WaitCount("note", 1 + extra)) << c.message;
        }
        // Pumps may finish out of order: wait for the expected deliveries too.
        if (c.toInfo) {
            ASSERT_TRUE(info->WaitCount(c.message, 1 + extra));
        }
        if (c.toUi) {
            ASSERT_TRUE(ui->WaitCount(c.message, 1 + extra));
        }
        if (c.toUnnamed) {
            ASSERT_TRUE(unnamed->WaitCount(c.message, 1 + extra));
        }
        EXPECT_EQ(info->Count(c.message) - extra, c.toInfo ? 1u : 0u) << c.message;
        EXPECT_EQ(ui->Count(c.message) - extra, c.toUi ? 1u : 0u) << c.message;
        EXPECT_EQ(unnamed->Count(c.message) - extra, c.toUnnamed ? 1u : 0u) << c.message;
    }
}

TEST_F(RuntimeTest, RequestGetsReplyAndSilentDestinationGivesItBackUnchanged) {
    auto info = Service("systeminfo");
    auto ui = Service("solvaneui");
    ISolvaneMessage* ask = ui->Make("testsvc", "ask");
    const int32_t id = ask->GetID();
    ui->Send(ask);
    ASSERT_TRUE(ui->WaitFor([&](const Received& r) { return r.name == "ask" && r.id == id; }));
    Received back = ui->All().back();
    EXPECT_TRUE(back.reply);
    EXPECT_EQ(back.answer, "ok");

    // Silent now: after the reply time the request comes back as it was.
    info->silent_ = true;
    ui->Clear();
    ask = ui->Make("testsvc", "ask");
    const int32_t silentId = ask->GetID();
    ui->Send(ask);
    ASSERT_TRUE(info->WaitFor(Named("ask")));
    ASSERT_TRUE(ui->WaitFor([&](const Received& r) { return r.name == "ask" && r.id == silentId; }, 8000));
    back = ui->All().back();
    EXPECT_FALSE(back.reply);
    EXPECT_EQ(back.answer, "");
    EXPECT_EQ(facade_->Communication()->PendingCount(), 0u);  // withdrawn when the wait ended

    // The late reply finds nothing and reaches nobody.
    info->ReplyHeld();
    info->Send(info->Make("testsvc", "note"));
    ASSERT_TRUE(ui->WaitFor(Named("note")));
    EXPECT_EQ(ui->Count("ask"), 1u);
}

TEST_F(RuntimeTest, WaitForServiceAnswers) {
    auto waiter = Service("solvaneui");
    uint32_t status = 0;

    // Not there within the wait: 4 (with the user told).
    waiter->Request("waitforservice", "systeminfo", 200);
    ASSERT_TRUE(waiter->WaitReply("waitforservice", &status));
    EXPECT_EQ(status, SOLVANE_RETURN_TIMEOUT);

    // Comes up while waited for: 4096.
    waiter->Clear();
    waiter->Request("waitforservice", "systeminfo", 4000);
    auto info = Service("systeminfo");
    ASSERT_TRUE(waiter->WaitReply("waitforservice", &status));
    EXPECT_EQ(status, SOLVANE_RETURN_OK);

    // Ready already: 4096 at once.
    waiter->Clear();
    waiter->Request("waitforservice", "systeminfo", 0);
    ASSERT_TRUE(waiter->WaitReply("waitforservice", &status));
    EXPECT_EQ(status, SOLVANE_RETURN_OK);

    // Goes away while waited for: the wait ends with 4096 too.
    auto other = std::make_unique<RawClient>(listen_);
    other->Request("regist", "solvaneexlauncher");
    ASSERT_TRUE(other->WaitReply("regist", &status));
    waiter->Clear();
    waiter->Request("waitforservice", "solvaneexlauncher", 4000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    other->Request("unregist");
    ASSERT_TRUE(waiter->WaitReply("waitforservice", &status));
    EXPECT_EQ(status, SOLVANE_RETURN_OK);

    // Closing: 8.
    waiter->Request("closeframework");
    ASSERT_TRUE(waiter->WaitFor(Named("close")));
    waiter->Clear();
    waiter->Request("waitforservice", "systeminfo", 1000);
    ASSERT_TRUE(waiter->WaitReply("waitforservice", &status));
    EXPECT_EQ(status, SOLVANE_RETURN_CLOSING);
}

TEST_F(RuntimeTest, CloseFrameworkRepliesThenClosesEveryone) {
    auto info = Service("systeminfo");
    auto ui = Service("solvaneui");
    auto unnamed = std::make_unique<RawClient>(listen_);
    unnamed->Send(unnamed->Make("testsvc", "tell"));
    ASSERT_TRUE(info->WaitFor(Named("tell")));
    ui->Request("closeframework");
    for (RawClient* client : {info.get(), ui.get(), unnamed.get()}) {
        ASSERT_TRUE(client->WaitFor(Named("close"))) << client->Window();
    }
    auto got = ui->All();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0].name, "closeframework");  // the reply first
    EXPECT_TRUE(got[0].reply);
    EXPECT_EQ(got[0].returnValue, SOLVANE_RETURN_OK);
    EXPECT_TRUE(facade_->Communication()->IsClosing());
}

TEST_F(RuntimeTest, UnregistRemovesEntryAndNextMessageMakesNewOne) {
    auto info = Service("systeminfo");
    ASSERT_TRUE(WaitEntries(1));
    info->Request("unregist", "systeminfo");
    ASSERT_TRUE(WaitEntries(0));
    EXPECT_EQ(info->Count("unregist"), 0u);  // no reply
    info->Send(info->Make("testsvc", "note"));
    ASSERT_TRUE(info->WaitFor(Named("note")));  // a new entry, unnamed, gets "all"
    ASSERT_EQ(Table()->GetServiceCount(), 1u);
    EXPECT_EQ(Table()->GetSolvaneService(info->Window())->name, "");
}

TEST_F(RuntimeTest, RecordsQueuedBeforeUnregistAreStillHandled) {
    auto info = Service("systeminfo");
    auto ui = Service("solvaneui");
    // Messages behind which the sender leaves: each keeps its sender entry.
    for (int round = 0; round < 20; ++round) {
        ui->Send(ui->Make("testsvc", "tell"));
        ui->Request("unregist");
        ui->Send(ui->Make("testsvc", "note"));
    }
    ASSERT_TRUE(info->WaitCount("tell", 20));
    ASSERT_TRUE(info->WaitCount("note", 20));
}

TEST_F(RuntimeTest, ListenWindowRefusesOtherEnvelopesAndForgedSenders) {
    auto client = std::make_unique<RawClient>(listen_);
    ISolvaneMessage* regist = client->Make("runtime", "regist");
    regist->SetString("name", "systeminfo");
    const std::string bytes = Serialized(client->Manager(), regist);
    regist->Release();

    client->SendBytes(bytes, 0, 3334);                       // not a framework envelope
    client->SendBytes(bytes, 0x7FFFFF00u);                   // no such window
    client->SendBytes("garbage", 0);                         // not a message
    client->SendBytes(std::string(), 0);                     // empty payload
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Table()->GetServiceCount(), 0u);
    EXPECT_TRUE(client->All().empty());
    EXPECT_FALSE(Table()->CheckSameName("systeminfo"));

    client->SendBytes(bytes);  // the real thing still works
    uint32_t status = 0;
    ASSERT_TRUE(client->WaitReply("regist", &status));
    EXPECT_EQ(status, SOLVANE_RETURN_OK);
}

TEST_F(RuntimeTest, BurstsAreAllDeliveredByFivePumps) {
    auto info = Service("systeminfo");
    std::vector<std::unique_ptr<RawClient>> senders;
    for (int i = 0; i < 4; ++i) senders.push_back(std::make_unique<RawClient>(listen_));
    std::vector<std::thread> threads;
    for (auto& sender : senders) {
        threads.emplace_back([&sender] {
            for (int i = 0; i < 25; ++i) sender->Send(sender->Make("testsvc", "tell"));
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(info->WaitCount("tell", 100));
}

TEST_F(RuntimeTest, RecordQueuedWhileAllPumpsAreBusyIsStillHandled) {
    facade_->Communication()->SetReplyWaitMs(3000);
    auto info = Service("systeminfo", true);  // never answers: four requests wait
    auto ui = Service("solvaneui");
    for (int i = 0; i < 4; ++i) ui->Send(ui->Make("testsvc", "ask"));
    for (int i = 0; i < 300 && facade_->Communication()->PendingCount() < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(facade_->Communication()->PendingCount(), 4u);
    // A pump answers "closeframework" and queues "close"; whichever pump is
    // free takes that record.
    ui->Request("closeframework");
    ASSERT_TRUE(ui->WaitFor(Named("close"), 2500));
    EXPECT_EQ(facade_->Communication()->PendingCount(), 4u);  // the four still wait
}

TEST_F(RuntimeTest, MoreRequestsWaitingThanPumpsAllGetTheirReplies) {
    // A long reply time: every reply below comes long before it.
    facade_->Communication()->SetReplyWaitMs(20000);
    auto info = Service("systeminfo", true);  // holds the requests until told
    auto ui = Service("solvaneui");
    constexpr size_t kRequests = 8;  // more than the five pumps
    std::vector<int32_t> ids;
    for (size_t i = 0; i < kRequests; ++i) {
        ISolvaneMessage* ask = ui->Make("testsvc", "ask");
        ids.push_back(ask->GetID());
        ui->Send(ask);
    }
    // All reach the service while none is answered, and all wait at once.
    ASSERT_TRUE(info->WaitCount("ask", kRequests));
    EXPECT_EQ(facade_->Communication()->PendingCount(), kRequests);
    info->ReplyHeld();
    for (int32_t id : ids) {
        EXPECT_TRUE(ui->WaitFor([&](const Received& r) { return r.name == "ask" && r.id == id; }, 10000)) << id;
    }
    for (const Received& r : ui->All()) {
        if (r.name != "ask") continue;
        EXPECT_TRUE(r.reply) << r.id;
        EXPECT_EQ(r.answer, "late") << r.id;
    }
    EXPECT_EQ(ui->Count("ask"), kRequests);
    EXPECT_EQ(facade_->Communication()->PendingCount(), 0u);
}

// The table alone: one name is registered once however many race for it.
TEST(ServiceTable, ConcurrentRegistrationsOfOneNameGiveOneWinner) {
    CMngLifeCycle table(nullptr);
    table.Initialize();
    std::vector<ServiceEntryRef> entries(8);
    for (size_t i = 0; i < entries.size(); ++i) table.CreateSolvaneService(static_cast<plat::Hwnd>(i + 1), &entries[i]);
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (auto& entry : entries) {
        threads.emplace_back([&, entry] {
            if (table.RegistSolvaneServiceName(entry.get(), "solvaneui") == SOLVANE_RETURN_OK) ++winners;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(winners.load(), 1);
}

// A "ready" racing the wait's own look is never lost.
TEST(ServiceTable, ReadyDuringWaitSetUpIsNotLost) {
    plat::DialogRecorder::ForceHeadless(true);
    for (int round = 0; round < 50; ++round) {
        CMngLifeCycle table(nullptr);
        table.Initialize();
        ServiceEntryRef entry;
        table.CreateSolvaneService(1, &entry);
        ASSERT_EQ(table.RegistSolvaneServiceName(entry.get(), "systeminfo"), SOLVANE_RETURN_OK);
        std::thread ready([&] { table.ReadySolvaneService(entry.get(), "systeminfo"); });
        EXPECT_EQ(table.WaitForService("systeminfo", 2000), SOLVANE_RETURN_OK);
        ready.join();
    }
    plat::DialogRecorder::ForceHeadless(false);
}

}  // namespace
