#include "CatalogueFolder.h"
#include "SolvaneMessage/MessageCatalogue.h"

namespace {

class CatalogueTest : public CatalogueFolder {
protected:
    // A catalogue file for service "t" with `service` as the body of <message>.
    void WriteCatalogue(const std::string& body, const std::string& version = "<version>1.0</version>") {
        WriteFile("message.t.xml", "<solvane>" + version + "<message>" + body + "</message></solvane>");
    }
    SolvaneReturnCode InitializeT() {
        Released<ISolvaneMngMessage> mng{CreateMngMessage()};
        return mng->Initialize("t");
    }
};

TEST_F(CatalogueTest, LoadResults) {
    struct Case {
        const char* what;
        std::string version;
        std::string body;
        SolvaneReturnCode expected;
    };
    const std::string v = "<version>1.0</version>";
    const std::string info = "<messageinfo name=\"m\"><property name=\"p\" type=\"int\"/></messageinfo>";
    const Case cases[] = {
        {"complete", v, "<service name=\"t\"><messagelist>" + info + "</messagelist></service>", 4096},
        {"entries right under service", v, "<service name=\"t\">" + info + "</service>", 4096},
        {"no messages at all", v, "<service name=\"t\"/>", 4096},
        {"no version", "", "<service name=\"t\"/>", 32},
        {"empty version", "<version></version>", "<service name=\"t\"/>", 32},
        {"no service", v, "", 32},
        {"service without name", v, "<service>" + info + "</service>", 32},
        {"messageinfo without name", v, "<service name=\"t\"><messageinfo/></service>", 32},
        {"property without name", v, "<service name=\"t\"><messageinfo name=\"m\"><property type=\"int\"/></messageinfo></service>", 32},
        {"property without type", v, "<service name=\"t\"><messageinfo name=\"m\"><property name=\"p\"/></messageinfo></service>", 32},
        {"reply from all", v, "<service name=\"t\"><messageinfo name=\"m\" requirereturn=\"true\" destination=\"all\"/></service>", 48},
        {"reply, destination absent", v, "<service name=\"t\"><messageinfo name=\"m\" requirereturn=\"true\"/></service>", 4096},
        {"no reply, to all", v, "<service name=\"t\"><messageinfo name=\"m\" requirereturn=\"false\" destination=\"all\"/></service>", 4096},
        {"attribute of 511 bytes", v, "<service name=\"t\"><messageinfo name=\"" + std::string(511, 'm') + "\"/></service>", 4096},
        {"attribute of 512 bytes", v, "<service name=\"t\"><messageinfo name=\"" + std::string(512, 'm') + "\"/></service>", 32},
    };
    for (const Case& c : cases) {
        WriteCatalogue(c.body, c.version);
        EXPECT_EQ(InitializeT(), c.expected) << c.what;
    }
    WriteFile("message.t.xml", "<other><version>1</version></other>");
    EXPECT_EQ(InitializeT(), 32u) << "first element not solvane";
    WriteFile("message.t.xml", "<solvane><version>1</version>");
    EXPECT_EQ(InitializeT(), 32u) << "parse error";
    std::filesystem::remove(folder_.path() / "message.t.xml");
    EXPECT_EQ(InitializeT(), 32u) << "missing file";
}

TEST_F(CatalogueTest, DefinitionsAsRead) {
    WriteCatalogue(
        "<service name=\"svc\"><messagelist>"
        "<messageinfo name=\"a\" requirereturn=\"true\" destination=\"solvaneui\">"
        "<property name=\"x\" type=\"double\" transfer=\"return\"/><property name=\"y\" type=\"Int\"/>"
        "<property name=\"z\" type=\"string\" transfer=\"other\"/></messageinfo>"
        "<messageinfo name=\"b\" requirereturn=\"TRUE\"/>"
        "<messageinfo name=\"a\"/>"
        "</messagelist></service>",
        "<version>7.0.1</version>");
    ServiceCatalogue catalogue;
    ASSERT_EQ(LoadMessageCatalogue("t", catalogue), SOLVANE_RETURN_OK);
    EXPECT_EQ(catalogue.serviceName, "svc");
    EXPECT_EQ(catalogue.version, "7.0.1");
    ASSERT_EQ(catalogue.messages.size(), 3u);
    const MessageDefinition* a = catalogue.Find("a");
    ASSERT_EQ(a, catalogue.messages[0].get());  // the first of that name
    EXPECT_EQ(a->requireReturn, 1);
    EXPECT_EQ(a->destinations, std::vector<std::string>{"solvaneui"});
    ASSERT_EQ(a->properties.size(), 3u);
    EXPECT_EQ(a->properties[0]->type, PropertyType::Double);
    EXPECT_EQ(a->properties[0]->transfer, 0);
    EXPECT_EQ(a->properties[1]->type, PropertyType::Unknown);  // type names are exact
    EXPECT_EQ(a->properties[2]->transfer, 1);
    const MessageDefinition* b = catalogue.Find("b");
    EXPECT_EQ(b->requireReturn, 0);
    EXPECT_EQ(b->destinations, std::vector<std::string>{"all"});
}

TEST_F(CatalogueTest, RefusedServiceNamesNeverTouchFiles) {
    ServiceCatalogue catalogue;
    for (const char* name : {"", "../runtime", "runtime.x", "a/b", "0123456789012345678901234567890123"}) {
        EXPECT_EQ(LoadMessageCatalogue(name, catalogue), SOLVANE_RETURN_CATALOGUELOAD) << name;
    }
    EXPECT_TRUE(plat::DialogRecorder::Records().empty());
    EXPECT_TRUE(IsValidServiceName("solvane_ui2"));
    EXPECT_TRUE(IsValidServiceName(std::string(31, 'a')));
    EXPECT_FALSE(IsValidServiceName(std::string(32, 'a')));
}

TEST_F(CatalogueTest, MakeMessageAndRouting) {
    Released<ISolvaneMngMessage> mng{CreateMngMessage()};
    ASSERT_EQ(mng->Initialize("solvaneui"), SOLVANE_RETURN_OK);

    Released<ISolvaneMessage> ask, notice, regist, missing;
    ASSERT_EQ(mng->MakeMessage(nullptr, "ask", ask.out()), SOLVANE_RETURN_OK);
    ASSERT_EQ(mng->MakeMessage("solvaneui", "notice", notice.out()), SOLVANE_RETURN_OK);
    // The runtime's catalogue is loaded on first use.
    ASSERT_EQ(mng->MakeMessage("runtime", "regist", regist.out()), SOLVANE_RETURN_OK);
    char buffer[32];
    regist->GetSenderService(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "solvaneui");
    regist->GetServiceName(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "runtime");

    EXPECT_EQ(mng->MakeMessage("solvaneui", "nosuch", missing.out()), SOLVANE_RETURN_UNKNOWNMESSAGE);
    EXPECT_EQ(missing.p, nullptr);
    EXPECT_EQ(mng->MakeMessage("nosuchservice", "ask", missing.out()), SOLVANE_RETURN_SERVICEMESSAGE);
    EXPECT_EQ(missing.p, nullptr);

    struct Route {
        ISolvaneMessage* message;
        const char* name;
        uint8_t destination;
    };
    const Route routes[] = {
        {ask.p, "solvaneui", 1}, {ask.p, "all", 0},       {ask.p, "SolvaneUI", 0},
        {notice.p, "all", 1},    {notice.p, "solvaneui", 0}, {regist.p, "runtime", 1},
    };
    for (const Route& r : routes) {
        uint8_t out = 9;
        EXPECT_EQ(mng->IsDestination(&out, r.name, r.message), SOLVANE_RETURN_OK);
        EXPECT_EQ(out, r.destination) << r.name;
    }
    uint8_t require = 9;
    EXPECT_EQ(mng->IsRequireReturn(&require, ask.p), SOLVANE_RETURN_OK);
    EXPECT_EQ(require, 1);
    EXPECT_EQ(mng->IsRequireReturn(&require, notice.p), SOLVANE_RETURN_OK);
    EXPECT_EQ(require, 0);

    // A manager that never loaded the message's catalogue cannot answer.
    Released<ISolvaneMngMessage> stranger{CreateMngMessage()};
    ASSERT_EQ(stranger->Initialize("runtime"), SOLVANE_RETURN_OK);
    EXPECT_EQ(stranger->IsRequireReturn(&require, ask.p), SOLVANE_RETURN_UNKNOWNMESSAGE);
    EXPECT_EQ(stranger->IsDestination(&require, "all", ask.p), SOLVANE_RETURN_UNKNOWNMESSAGE);
}

// A message may outlive the manager that made it (a proxy that ends itself
// while its caller still reads the reply): it keeps its catalogue.
TEST_F(CatalogueTest, MessagesOutliveTheManagerThatMadeThem) {
    ISolvaneMngMessage* mng = CreateMngMessage();
    ASSERT_EQ(mng->Initialize("solvaneui"), SOLVANE_RETURN_OK);
    Released<ISolvaneMessage> ask, copy;
    ASSERT_EQ(mng->MakeMessage(nullptr, "ask", ask.out()), SOLVANE_RETURN_OK);
    ASSERT_EQ(ask->Clone(copy.out()), SOLVANE_RETURN_OK);
    mng->Release();
    for (ISolvaneMessage* message : {ask.p, copy.p}) {
        char buffer[32];
        EXPECT_EQ(message->GetMessageName(buffer, sizeof buffer), SOLVANE_RETURN_OK);
        EXPECT_STREQ(buffer, "ask");
        uint32_t value = 0;
        EXPECT_NE(message->GetDword("nosuchproperty", &value), SOLVANE_RETURN_OK);
    }
}

TEST_F(CatalogueTest, FailedCatalogueIsTriedAgain) {
    Released<ISolvaneMngMessage> mng{CreateMngMessage()};
    ASSERT_EQ(mng->Initialize("solvaneui"), SOLVANE_RETURN_OK);
    Released<ISolvaneMessage> m;
    EXPECT_EQ(mng->MakeMessage("late", "m", m.out()), SOLVANE_RETURN_SERVICEMESSAGE);
    WriteFile("message.late.xml",
              "<solvane><version>1</version><message><service name=\"late\"><messageinfo name=\"m\"/>"
              "</service></message></solvane>");
    EXPECT_EQ(mng->MakeMessage("late", "m", m.out()), SOLVANE_RETURN_OK);
}

TEST_F(CatalogueTest, InitializeReadsTheFileEachTimeAndKeepsTheFirst) {
    WriteCatalogue("<service name=\"t\"><messageinfo name=\"first\"/></service>");
    Released<ISolvaneMngMessage> mng{CreateMngMessage()};
    ASSERT_EQ(mng->Initialize("t"), SOLVANE_RETURN_OK);
    WriteCatalogue("<service name=\"t\"><messageinfo name=\"m\" requirereturn=\"true\" destination=\"all\"/></service>");
    EXPECT_EQ(mng->Initialize("t"), SOLVANE_RETURN_RETURNTOALL);
    WriteCatalogue("<service name=\"t\"><messageinfo name=\"second\"/></service>");
    EXPECT_EQ(mng->Initialize("t"), SOLVANE_RETURN_OK);
    Released<ISolvaneMessage> m;
    EXPECT_EQ(mng->MakeMessage(nullptr, "first", m.out()), SOLVANE_RETURN_OK);
    Released<ISolvaneMessage> n;
    EXPECT_EQ(mng->MakeMessage(nullptr, "second", n.out()), SOLVANE_RETURN_UNKNOWNMESSAGE);
}

TEST_F(CatalogueTest, ParsingErrorBoxTexts) {
    struct Case {
        const char* what;
        const char* contents;  // null: no file
        std::string text;
    };
    const Case cases[] = {
        {"wrong first element", "<?xml version=\"1.0\"?>\n<solvanex>\n</solvanex>",
         "XML Parsing error inside file 'message.t.xml'.\n\nAt line 2, column 1.\nFirst Tag should be 'solvane'.\n"},
        {"parse error", "<solvane>\n  <version>1</versio>\n</solvane>",
         "XML Parsing error inside file 'message.t.xml'.\nStart-end tags mismatch\nAt line 2, column 15.\n"},
        {"missing file", nullptr,
         "XML Parsing error inside file 'message.t.xml'.\nFile was not found\nAt line 0, column 0.\n"},
    };
    for (const Case& c : cases) {
        plat::DialogRecorder::Reset();
        std::filesystem::remove(folder_.path() / "message.t.xml");
        if (c.contents) {
            WriteFile("message.t.xml", c.contents);
        }
        EXPECT_EQ(InitializeT(), SOLVANE_RETURN_CATALOGUELOAD) << c.what;
        std::vector<plat::DialogRecorder::Record> records = plat::DialogRecorder::Records();
        ASSERT_EQ(records.size(), 1u) << c.what;
        EXPECT_EQ(records[0].caption, "XML Parsing error");
        EXPECT_EQ(records[0].text, c.text) << c.what;
        EXPECT_EQ(records[0].type, plat::mb::kOk | plat::mb::kIconError | plat::mb::kTopMost);
    }
}

}  // namespace
