// Fuzz target: serialised messages read against a fixed catalogue, through
// the manager (DeserializeMessage) and directly (ReadMessageStream). A
// message read is used as a receiver would, then written and read again.
#include <cstddef>
#include <cstdint>

#include "FuzzFolder.h"
#include "OrbalFlow/OrbalFlow.h"
#include "SolvaneMessage/CMessage.h"
#include "SolvaneMessage/ISolvaneMngMessage.h"
#include "SolvaneMessage/MessageCatalogue.h"

namespace {

const char* kCatalogue =
    "<solvane><version>1</version><message><service name=\"runtime\"><messagelist>"
    "<messageinfo name=\"regist\" requirereturn=\"true\" destination=\"runtime\">"
    "<property name=\"name\" type=\"string\"/><property name=\"returnvalue\" type=\"dword\"/>"
    "<property name=\"commandline\" type=\"string\"/></messageinfo>"
    "<messageinfo name=\"all\"><property name=\"i\" type=\"int\"/><property name=\"l\" type=\"long\"/>"
    "<property name=\"d\" type=\"dword\"/><property name=\"f\" type=\"float\"/>"
    "<property name=\"g\" type=\"double\"/><property name=\"s\" type=\"string\"/>"
    "<property name=\"b\" type=\"binary\"/><property name=\"u\" type=\"other\"/></messageinfo>"
    "<messageinfo name=\"close\"/>"
    "</messagelist></service></message></solvane>";

void Use(ISolvaneMessage* message, ISolvaneMngMessage* mng) {
    int32_t i = 0;
    uint32_t d = 0;
    float f = 0;
    double g = 0;
    const char* s = nullptr;
    const void* b = nullptr;
    char buffer[32];
    message->GetServiceName(buffer, sizeof buffer);
    message->GetSenderService(buffer, sizeof buffer);
    message->GetMessageName(buffer, sizeof buffer);
    for (const char* name : {"name", "returnvalue", "commandline", "i", "l", "d", "f", "g", "s", "b", "u"}) {
        message->GetInt(name, &i);
        message->GetDword(name, &d);
        message->GetFloat(name, &f);
        message->GetDouble(name, &g);
        if (message->GetString(name, &s) == SOLVANE_RETURN_OK) {
            volatile size_t length = __builtin_strlen(s);
            (void)length;
        }
        message->GetBinary(name, &b, nullptr);
    }
    uint8_t flag = 0;
    mng->IsRequireReturn(&flag, message);
    mng->IsDestination(&flag, "runtime", message);

    ISolvaneMessage* copy = nullptr;
    if (message->Clone(&copy) == SOLVANE_RETURN_OK) {
        OrbalFlow::_THandle* stream = OrbalFlow::CreateHandle();
        mng->Serialize(stream, copy);
        ISolvaneMessage* again = nullptr;
        if (mng->DeserializeMessage(stream, &again) == SOLVANE_RETURN_OK) {
            again->Release();
        }
        OrbalFlow::DestroyHandle(stream);
        copy->Release();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ISolvaneMngMessage* mng = [] {
        EnterFuzzFolder();
        WriteFuzzFile("message.runtime.xml", kCatalogue);
        ISolvaneMngMessage* made = CreateMngMessage();
        made->Initialize("runtime");
        return made;
    }();
    static ServiceCatalogue* catalogue = [] {
        auto* loaded = new ServiceCatalogue();
        LoadMessageCatalogue("runtime", *loaded);
        return loaded;
    }();
    if (size > (1u << 20)) {
        return 0;
    }

    OrbalFlow::_THandle* stream = OrbalFlow::CreateHandle();
    if (size > 0) {
        OrbalFlow::Write(stream, data, static_cast<int>(size));
    }
    ISolvaneMessage* message = nullptr;
    if (mng->DeserializeMessage(stream, &message) == SOLVANE_RETURN_OK) {
        Use(message, mng);
        message->Release();
    }
    OrbalFlow::DestroyHandle(stream);

    stream = OrbalFlow::CreateHandle();
    if (size > 0) {
        OrbalFlow::Write(stream, data, static_cast<int>(size));
    }
    CMessage direct(catalogue);
    if (ReadMessageStream(stream, &direct) == SOLVANE_RETURN_OK) {
        Use(&direct, mng);
    }
    OrbalFlow::DestroyHandle(stream);
    plat::DialogRecorder::Reset();
    return 0;
}
