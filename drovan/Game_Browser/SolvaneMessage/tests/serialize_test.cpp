#include <cstring>

#include "CatalogueFolder.h"
#include "SolvaneMessage/CMessage.h"

namespace {

class SerializeTest : public CatalogueFolder {
protected:
    void SetUp() override {
        CatalogueFolder::SetUp();
        mng_.p = CreateMngMessage();
        ASSERT_EQ(mng_->Initialize("systeminfo"), SOLVANE_RETURN_CATALOGUELOAD);  // it has no file here
        runtime_.p = CreateMngMessage();
        ASSERT_EQ(runtime_->Initialize("runtime"), SOLVANE_RETURN_OK);
        plat::DialogRecorder::Reset();  // the box about the missing "systeminfo" file
    }

    // A "regist" record as the wire carries it, with the property names given.
    static std::string RegistRecord(const std::string& n1, const std::string& n2, const std::string& n3) {
        return Text("runtime") + Text("systeminfo") + U32(17) + std::string(1, '\0') + Text("regist") + Text(n1) +
               U32(11) + std::string("systeminfo", 11) + Text(n2) + U32(4) + U32(0x1000) + Text(n3) + U32(0);
    }

    Released<ISolvaneMngMessage> mng_;
    Released<ISolvaneMngMessage> runtime_;
};

TEST_F(SerializeTest, RegistIsByteExact) {
    Released<ISolvaneMessage> regist;
    ASSERT_EQ(mng_->MakeMessage("runtime", "regist", regist.out()), SOLVANE_RETURN_OK);
    ASSERT_EQ(regist->GetID(), 17);
    ASSERT_EQ(regist->SetString("name", "systeminfo"), 4096u);
    OrbalFlow::_THandle* stream = Stream();
    ASSERT_EQ(mng_->Serialize(stream, regist.p), SOLVANE_RETURN_OK);

    static const uint8_t kGolden[] = {
        0x07, 0x00, 0x00, 0x00, 'r', 'u', 'n', 't', 'i', 'm', 'e',                    // service
        0x0a, 0x00, 0x00, 0x00, 's', 'y', 's', 't', 'e', 'm', 'i', 'n', 'f', 'o',     // sender
        0x11, 0x00, 0x00, 0x00,                                                       // id 17
        0x00,                                                                         // not a reply
        0x06, 0x00, 0x00, 0x00, 'r', 'e', 'g', 'i', 's', 't',                         // message
        0x04, 0x00, 0x00, 0x00, 'n', 'a', 'm', 'e',                                   // "name"
        0x0b, 0x00, 0x00, 0x00, 's', 'y', 's', 't', 'e', 'm', 'i', 'n', 'f', 'o', 0x00,
        0x0b, 0x00, 0x00, 0x00, 'r', 'e', 't', 'u', 'r', 'n', 'v', 'a', 'l', 'u', 'e',  // no value
        0x00, 0x00, 0x00, 0x00,
        0x0b, 0x00, 0x00, 0x00, 'c', 'o', 'm', 'm', 'a', 'n', 'd', 'l', 'i', 'n', 'e',  // no value
        0x00, 0x00, 0x00, 0x00,
    };
    EXPECT_EQ(Contents(stream), std::string(reinterpret_cast<const char*>(kGolden), sizeof kGolden));
}

TEST_F(SerializeTest, StringValueSizeCountsTheZero) {
    Released<ISolvaneMessage> notice;
    ASSERT_EQ(mng_->MakeMessage("solvaneui", "notice", notice.out()), SOLVANE_RETURN_OK);
    ASSERT_EQ(notice->SetString("text", "abc"), 4096u);
    OrbalFlow::_THandle* stream = Stream();
    ASSERT_EQ(mng_->Serialize(stream, notice.p), SOLVANE_RETURN_OK);
    std::string bytes = Contents(stream);
    EXPECT_EQ(bytes.substr(bytes.size() - 8 - 4 - 4), Text("text") + U32(4) + std::string("abc", 4));
}

TEST_F(SerializeTest, ReadBackMatchesByPositionNotName) {
    OrbalFlow::_THandle* stream = Stream(RegistRecord("n", "rv", "") + "tail");
    Released<ISolvaneMessage> read;
    ASSERT_EQ(runtime_->DeserializeMessage(stream, read.out()), SOLVANE_RETURN_OK);
    EXPECT_EQ(read->GetID(), 17);
    char buffer[32];
    read->GetSenderService(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "systeminfo");
    read->GetServiceName(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "runtime");
    const char* name = nullptr;
    uint32_t value = 0;
    ASSERT_EQ(read->GetString("name", &name), 4096u);
    EXPECT_STREQ(name, "systeminfo");
    ASSERT_EQ(read->GetDword("returnvalue", &value), 4096u);
    EXPECT_EQ(value, 0x1000u);
    // A string of size 0 reads as the empty text.
    ASSERT_EQ(read->GetString("commandline", &name), 4096u);
    EXPECT_STREQ(name, "");
    // Only the record is consumed.
    EXPECT_EQ(Contents(stream), "tail");

    // The reader gives the message the same bytes back.
    OrbalFlow::_THandle* again = Stream();
    ASSERT_EQ(runtime_->Serialize(again, read.p), SOLVANE_RETURN_OK);
    EXPECT_EQ(Contents(again), RegistRecord("name", "returnvalue", "commandline"));
}

TEST_F(SerializeTest, RecordCutAnywhereGivesNoMessage) {
    const std::string record = RegistRecord("name", "returnvalue", "commandline");
    for (size_t cut = 0; cut < record.size(); ++cut) {
        OrbalFlow::_THandle* stream = Stream(record.substr(0, cut));
        ISolvaneMessage* read = reinterpret_cast<ISolvaneMessage*>(1);
        EXPECT_FALSE(SolvaneSucceeded(runtime_->DeserializeMessage(stream, &read))) << cut;
        EXPECT_EQ(read, nullptr);
        EXPECT_EQ(Contents(stream), record.substr(0, cut)) << "stream unchanged";
    }
}

TEST_F(SerializeTest, BrokenLengthsAndSizesGiveNoMessage) {
    const std::string head = Text("runtime") + Text("systeminfo") + U32(17) + std::string(1, '\0');
    const std::string regist = head + Text("regist");
    struct Case {
        const char* what;
        std::string record;
        SolvaneReturnCode expected;
    };
    const Case cases[] = {
        {"sender length past the end", Text("runtime") + U32(0xFFFFFFFF) + "systeminfo", SOLVANE_RETURN_BADSTREAM},
        {"message name length past the end", head + U32(0x7FFFFFFF) + "regist", SOLVANE_RETURN_BADSTREAM},
        {"property name length past the end", regist + U32(0xFFFFFFF0) + "name", SOLVANE_RETURN_BADSTREAM},
        {"string size past the end", regist + Text("name") + U32(1000) + "abc", SOLVANE_RETURN_BADSTREAM},
        {"dword of 8 bytes", regist + Text("name") + U32(1) + std::string(1, '\0') + Text("returnvalue") + U32(8) +
                                 std::string(8, 'x') + Text("commandline") + U32(0),
         SOLVANE_RETURN_BADSTREAM},
        {"dword of 2 bytes", regist + Text("name") + U32(0) + Text("returnvalue") + U32(2) + "xx" +
                                 Text("commandline") + U32(0),
         SOLVANE_RETURN_BADSTREAM},
        {"unknown message", head + Text("nosuch") + Text("x") + U32(0), SOLVANE_RETURN_UNKNOWNMESSAGE},
    };
    for (const Case& c : cases) {
        OrbalFlow::_THandle* stream = Stream(c.record);
        ISolvaneMessage* read = nullptr;
        EXPECT_EQ(runtime_->DeserializeMessage(stream, &read), c.expected) << c.what;
        EXPECT_EQ(read, nullptr) << c.what;
        EXPECT_EQ(Contents(stream), c.record) << c.what;
    }

    // The same record with a well-sized dword reads.
    OrbalFlow::_THandle* stream = Stream(regist + Text("name") + U32(0) + Text("returnvalue") + U32(4) + "xxxx" +
                                         Text("commandline") + U32(0));
    Released<ISolvaneMessage> read;
    EXPECT_EQ(runtime_->DeserializeMessage(stream, read.out()), SOLVANE_RETURN_OK);
    const char* text = nullptr;
    EXPECT_EQ(read->GetString("name", &text), 4096u);  // a string of size 0 is the empty text
    EXPECT_STREQ(text, "");
}

TEST_F(SerializeTest, OnlyPlainServiceNamesReachTheFileSystem) {
    // A catalogue that a plain name would find: the refused names must not load it.
    WriteFile("message.a.b.xml", "<solvane><version>1</version><message><service name=\"x\"/></message></solvane>");
    const std::string rest = Text("x") + U32(17) + std::string(1, '\0') + Text("m");
    const char* refused[] = {"../runtime", "a.b", "run time", "",  "runtime\\x", "C:runtime",
                             "0123456789012345678901234567890123"};
    for (const char* service : refused) {
        OrbalFlow::_THandle* stream = Stream(Text(service) + rest);
        ISolvaneMessage* read = nullptr;
        EXPECT_EQ(runtime_->DeserializeMessage(stream, &read), SOLVANE_RETURN_SERVICEMESSAGE) << service;
        EXPECT_EQ(read, nullptr);
    }
    EXPECT_TRUE(plat::DialogRecorder::Records().empty());

    // A plain name without a file is tried (and the user told of the file).
    OrbalFlow::_THandle* stream = Stream(Text("nosuchservice") + rest);
    ISolvaneMessage* read = nullptr;
    EXPECT_EQ(runtime_->DeserializeMessage(stream, &read), SOLVANE_RETURN_SERVICEMESSAGE);
    ASSERT_EQ(plat::DialogRecorder::Records().size(), 1u);
    EXPECT_NE(plat::DialogRecorder::Records()[0].text.find("message.nosuchservice.xml"), std::string::npos);
}

TEST_F(SerializeTest, UnsetMessageWritesNamesAndZeroSizes) {
    Released<ISolvaneMessage> m;
    ASSERT_EQ(mng_->MakeMessage("solvaneui", "allkinds", m.out()), SOLVANE_RETURN_OK);
    m->SetReply();
    OrbalFlow::_THandle* stream = Stream();
    ASSERT_EQ(mng_->Serialize(stream, m.p), SOLVANE_RETURN_OK);
    std::string expected = Text("solvaneui") + Text("systeminfo") + U32(static_cast<uint32_t>(m->GetID())) +
                           std::string(1, '\1') + Text("allkinds");
    for (const char* name : {"i", "l", "d", "f", "g", "s", "b", "u"}) {
        expected += Text(name) + U32(0);
    }
    EXPECT_EQ(Contents(stream), expected);
    EXPECT_EQ(mng_->Serialize(nullptr, m.p), SOLVANE_RETURN_BADSTREAM);
}

TEST_F(SerializeTest, EveryTypeSurvivesTheRoundTrip) {
    Released<ISolvaneMessage> m;
    ASSERT_EQ(mng_->MakeMessage("solvaneui", "allkinds", m.out()), SOLVANE_RETURN_OK);
    const uint8_t bytes[5] = {0, 1, 0, 2, 0xFF};
    m->SetInt("i", -1);
    m->SetLong("l", INT32_MIN);
    m->SetDword("d", 0xDEADBEEF);
    m->SetFloat("f", -0.75f);
    m->SetDouble("g", 1e300);
    m->SetString("s", "text with\nlines");
    m->SetBinary("b", bytes, sizeof bytes);
    OrbalFlow::_THandle* stream = Stream();
    ASSERT_EQ(mng_->Serialize(stream, m.p), SOLVANE_RETURN_OK);

    Released<ISolvaneMessage> read;
    ASSERT_EQ(runtime_->DeserializeMessage(stream, read.out()), SOLVANE_RETURN_OK);
    EXPECT_EQ(OrbalFlow::GetLength(stream), 0);
    int32_t i = 0, l = 0;
    uint32_t d = 0, size = 0;
    float f = 0;
    double g = 0;
    const char* s = nullptr;
    const void* b = nullptr;
    read->GetInt("i", &i);
    read->GetLong("l", &l);
    read->GetDword("d", &d);
    read->GetFloat("f", &f);
    read->GetDouble("g", &g);
    read->GetString("s", &s);
    read->GetBinary("b", &b, nullptr);
    static_cast<CMessage*>(read.p)->GetValueSize("b", &size);
    EXPECT_EQ(i, -1);
    EXPECT_EQ(l, INT32_MIN);
    EXPECT_EQ(d, 0xDEADBEEFu);
    EXPECT_EQ(f, -0.75f);
    EXPECT_EQ(g, 1e300);
    EXPECT_STREQ(s, "text with\nlines");
    ASSERT_EQ(size, sizeof bytes);
    EXPECT_EQ(std::memcmp(b, bytes, sizeof bytes), 0);
    EXPECT_EQ(read->GetInt("u", &i), SOLVANE_RETURN_NOVALUE);
}

}  // namespace
