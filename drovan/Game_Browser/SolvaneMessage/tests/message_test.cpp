#include <cstring>

#include "CatalogueFolder.h"
#include "SolvaneMessage/CMessage.h"

namespace {

class MessageTest : public CatalogueFolder {
protected:
    void SetUp() override {
        CatalogueFolder::SetUp();
        mng_.p = CreateMngMessage();
        ASSERT_EQ(mng_->Initialize("solvaneui"), SOLVANE_RETURN_OK);
    }
    ISolvaneMessage* Make(const char* name) {
        ISolvaneMessage* message = nullptr;
        EXPECT_EQ(mng_->MakeMessage(nullptr, name, &message), SOLVANE_RETURN_OK);
        return message;
    }
    Released<ISolvaneMngMessage> mng_;
};

TEST_F(MessageTest, FreshProcessGivesIds17And18) {
    Released<ISolvaneMessage> first{Make("notice")};
    Released<ISolvaneMessage> second{Make("allkinds")};
    EXPECT_EQ(first->GetID(), 17);
    EXPECT_EQ(second->GetID(), 18);
}

TEST_F(MessageTest, SettersCheckNameAndDeclaredType) {
    Released<ISolvaneMessage> m{Make("allkinds")};
    const uint8_t bytes[3] = {1, 2, 3};
    struct Case {
        const char* what;
        SolvaneReturnCode (*set)(ISolvaneMessage*, const char*, const uint8_t*);
        const char* property;
        SolvaneReturnCode expected;
    };
    const Case cases[] = {
        {"SetInt i", [](ISolvaneMessage* m, const char* p, const uint8_t*) { return m->SetInt(p, -5); }, "i", 4096},
        {"SetInt l", [](ISolvaneMessage* m, const char* p, const uint8_t*) { return m->SetInt(p, -5); }, "l", 64},
        {"SetLong l", [](ISolvaneMessage* m, const char* p, const uint8_t*) { return m->SetLong(p, 7); }, "l", 4096},
        {"SetDword d", [](ISolvaneMessage* m, const char* p, const uint8_t*) { return m->SetDword(p, 9u); }, "d", 4096},
        {"SetDword i", [](ISolvaneMessage* m, const char* p, const uint8_t*) { return m->SetDword(p, 9u); }, "i", 64},
        {"SetFloat f", [](ISolvaneMessage* m, const char* p, const uint8_t*) { return m->SetFloat(p, 1.5f); }, "f", 4096},
        {"SetDouble g", [](ISolvaneMessage* m, const char* p, const uint8_t*) { return m->SetDouble(p, 2.25); }, "g", 4096},
        {"SetDouble f", [](ISolvaneMessage* m, const char* p, const uint8_t*) { return m->SetDouble(p, 2.25); }, "f", 64},
        {"SetString s", [](ISolvaneMessage* m, const char* p, const uint8_t*) { return m->SetString(p, "abc"); }, "s", 4096},
        {"SetBinary b", [](ISolvaneMessage* m, const char* p, const uint8_t* b) { return m->SetBinary(p, b, 3); }, "b", 4096},
        {"SetBinary i", [](ISolvaneMessage* m, const char* p, const uint8_t* b) { return m->SetBinary(p, b, 3); }, "i", 64},
        {"SetInt unknown type", [](ISolvaneMessage* m, const char* p, const uint8_t*) { return m->SetInt(p, 1); }, "u", 64},
        {"SetString unknown type", [](ISolvaneMessage* m, const char* p, const uint8_t*) { return m->SetString(p, "x"); }, "u", 64},
        {"SetBinary unknown type", [](ISolvaneMessage* m, const char* p, const uint8_t* b) { return m->SetBinary(p, b, 3); }, "u", 64},
        {"SetInt no such name", [](ISolvaneMessage* m, const char* p, const uint8_t*) { return m->SetInt(p, 1); }, "I", 80},
        {"SetString no such name", [](ISolvaneMessage* m, const char* p, const uint8_t*) { return m->SetString(p, "x"); }, "zz", 80},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.set(m.p, c.property, bytes), c.expected) << c.what;
    }

    int32_t i = 0, l = 0;
    uint32_t d = 0;
    float f = 0;
    double g = 0;
    const char* s = nullptr;
    const void* b = nullptr;
    EXPECT_EQ(m->GetInt("i", &i), 4096u);
    EXPECT_EQ(i, -5);
    EXPECT_EQ(m->GetLong("l", &l), 4096u);
    EXPECT_EQ(l, 7);
    EXPECT_EQ(m->GetDword("d", &d), 4096u);
    EXPECT_EQ(d, 9u);
    EXPECT_EQ(m->GetFloat("f", &f), 4096u);
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(m->GetDouble("g", &g), 4096u);
    EXPECT_EQ(g, 2.25);
    EXPECT_EQ(m->GetString("s", &s), 4096u);
    EXPECT_STREQ(s, "abc");
    EXPECT_EQ(m->GetBinary("b", &b, nullptr), 4096u);
    EXPECT_EQ(std::memcmp(b, bytes, 3), 0);
    // A property of an unknown type never holds a value; names are exact.
    EXPECT_EQ(m->GetInt("u", &i), SOLVANE_RETURN_NOVALUE);
    EXPECT_EQ(m->GetInt("zz", &i), SOLVANE_RETURN_NOTFOUND);
    EXPECT_EQ(m->GetString("S", &s), SOLVANE_RETURN_NOTFOUND);
}

TEST_F(MessageTest, GettersWithoutValueGive113) {
    Released<ISolvaneMessage> m{Make("allkinds")};
    int32_t i = 0;
    uint32_t d = 0;
    float f = 0;
    double g = 0;
    const char* s = nullptr;
    const void* b = nullptr;
    EXPECT_EQ(m->GetInt("i", &i), 113u);
    EXPECT_EQ(m->GetLong("l", &i), 113u);
    EXPECT_EQ(m->GetDword("d", &d), 113u);
    EXPECT_EQ(m->GetFloat("f", &f), 113u);
    EXPECT_EQ(m->GetDouble("g", &g), 113u);
    EXPECT_EQ(m->GetString("s", &s), 113u);
    EXPECT_EQ(m->GetBinary("b", &b, nullptr), 113u);
}

TEST_F(MessageTest, ReservedSlotsGive2048WithoutEffect) {
    Released<ISolvaneMessage> m{Make("allkinds")};
    char16_t wide[32];
    int32_t i = 0;
    uint32_t d = 0;
    float f = 0;
    double g = 0;
    const char16_t* t = nullptr;
    const void* b = nullptr;
    const SolvaneReturnCode results[] = {
        m->Reserved03(wide, 32),        m->Reserved05(wide, 32),         m->Reserved07(wide, 32),
        m->Reserved11(u"i", 1),         m->Reserved12(u"l", 1),          m->Reserved13(u"d", 1),
        m->Reserved14(u"f", 1),         m->Reserved15(u"g", 1),          m->Reserved16(u"s", u"x"),
        m->Reserved17(u"b", "x", 1),    m->Reserved26(u"i", &i),         m->Reserved27(u"l", &i),
        m->Reserved28(u"d", &d),        m->Reserved29(u"f", &f),         m->Reserved30(u"g", &g),
        m->Reserved31(u"s", &t),        m->Reserved32(u"b", &b, &d),
    };
    for (SolvaneReturnCode result : results) {
        EXPECT_EQ(result, SOLVANE_RETURN_NOTIMPL);
    }
    EXPECT_EQ(m->GetInt("i", &i), SOLVANE_RETURN_NOVALUE);
}

TEST_F(MessageTest, StringStoredWithItsZero) {
    Released<ISolvaneMessage> m{Make("allkinds")};
    ASSERT_EQ(m->SetString("s", "abc"), 4096u);
    uint32_t size = 0;
    ASSERT_EQ(static_cast<CMessage*>(m.p)->GetValueSize("s", &size), 4096u);
    EXPECT_EQ(size, 4u);
    // Replacing a value frees the old one and takes the new size.
    ASSERT_EQ(m->SetString("s", ""), 4096u);
    static_cast<CMessage*>(m.p)->GetValueSize("s", &size);
    EXPECT_EQ(size, 1u);
}

TEST_F(MessageTest, NumericGettersReadOnlyTheStoredBytes) {
    Released<ISolvaneMessage> m{Make("allkinds")};
    ASSERT_EQ(m->SetString("s", "abc"), 4096u);
    int32_t i = 0;
    ASSERT_EQ(m->GetInt("s", &i), 4096u);  // no type check: the text's first four bytes
    EXPECT_EQ(i, 0x00636261);

    // A value shorter than the getter's width gives its bytes, then zeros.
    double g = -1;
    ASSERT_EQ(m->GetDouble("s", &g), 4096u);
    uint8_t raw[8];
    std::memcpy(raw, &g, 8);
    const uint8_t expected[8] = {'a', 'b', 'c', 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(raw, expected, 8), 0);
    const uint8_t one = 0x7F;
    ASSERT_EQ(m->SetBinary("b", &one, 1), 4096u);
    ASSERT_EQ(m->GetInt("b", &i), 4096u);
    EXPECT_EQ(i, 0x7F);
}

TEST_F(MessageTest, TextGettersNeedRoomForTheZero) {
    Released<ISolvaneMessage> m{Make("allkinds")};
    char buffer[32];
    EXPECT_EQ(m->GetMessageName(buffer, sizeof buffer), 4096u);
    EXPECT_STREQ(buffer, "allkinds");
    EXPECT_EQ(m->GetServiceName(buffer, sizeof buffer), 4096u);
    EXPECT_STREQ(buffer, "solvaneui");
    EXPECT_EQ(m->GetSenderService(buffer, sizeof buffer), 4096u);
    EXPECT_STREQ(buffer, "solvaneui");
    EXPECT_EQ(m->GetMessageName(buffer, 8), SOLVANE_RETURN_BUFFERTOOSMALL);  // "allkinds" needs 9
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(m->GetMessageName(buffer, 9), 4096u);
}

TEST_F(MessageTest, CloneIsAnIndependentCopy) {
    Released<ISolvaneMessage> m{Make("allkinds")};
    ASSERT_EQ(m->SetString("s", "before"), 4096u);
    ASSERT_EQ(m->SetInt("i", 11), 4096u);
    ASSERT_EQ(m->SetReply(), 4096u);
    Released<ISolvaneMessage> copy;
    ASSERT_EQ(m->Clone(copy.out()), 4096u);
    ASSERT_NE(copy.p, nullptr);

    EXPECT_EQ(copy->GetID(), m->GetID());
    uint8_t reply = 0;
    copy->IsReply(&reply);
    EXPECT_EQ(reply, 1);
    char name[32];
    copy->GetMessageName(name, sizeof name);
    EXPECT_STREQ(name, "allkinds");

    ASSERT_EQ(m->SetString("s", "after, and longer"), 4096u);
    ASSERT_EQ(m->SetInt("i", 12), 4096u);
    m.p->Release();
    m.p = nullptr;
    const char* s = nullptr;
    int32_t i = 0;
    ASSERT_EQ(copy->GetString("s", &s), 4096u);
    EXPECT_STREQ(s, "before");
    ASSERT_EQ(copy->GetInt("i", &i), 4096u);
    EXPECT_EQ(i, 11);
    EXPECT_EQ(copy->GetInt("l", &i), SOLVANE_RETURN_NOVALUE);
}

TEST_F(MessageTest, CopyToNeedsTheSameDefinition) {
    Released<ISolvaneMessage> from{Make("allkinds")};
    Released<ISolvaneMessage> to{Make("allkinds")};
    Released<ISolvaneMessage> other{Make("notice")};
    ASSERT_EQ(from->SetDouble("g", 0.5), 4096u);
    ASSERT_EQ(to->SetInt("i", 3), 4096u);
    from->SetReply();

    EXPECT_EQ(from->CopyTo(to.p), 4096u);
    EXPECT_EQ(to->GetID(), from->GetID());
    double g = 0;
    int32_t i = 0;
    EXPECT_EQ(to->GetDouble("g", &g), 4096u);
    EXPECT_EQ(g, 0.5);
    EXPECT_EQ(to->GetInt("i", &i), SOLVANE_RETURN_NOVALUE);  // the source had none
    uint8_t reply = 0;
    to->IsReply(&reply);
    EXPECT_EQ(reply, 1);

    // A message of another definition is left alone.
    const int32_t otherId = other->GetID();
    EXPECT_EQ(from->CopyTo(other.p), SOLVANE_RETURN_COPYMISMATCH);
    EXPECT_EQ(other->GetID(), otherId);
    EXPECT_EQ(from->CopyTo(nullptr), SOLVANE_RETURN_COPYMISMATCH);
}

}  // namespace
