// Fuzz target: the catalogue loader on any XML, from a file (with the box
// a broken file shows) and from text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzFolder.h"
#include "OrbalFlow/OrbalFlow.h"
#include "SolvaneMessage/ISolvaneMngMessage.h"
#include "SolvaneMessage/MessageCatalogue.h"
#include "drovan/xml/CKLXMLWrapper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    EnterFuzzFolder();
    if (size > (1u << 20)) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data), size);

    CKLXMLWrapper xml;
    if (xml.LoadText(text.c_str())) {
        ServiceCatalogue catalogue;
        ReadMessageCatalogue(xml, catalogue);
    }

    WriteFuzzFile("message.fuzzed.xml", text);
    ISolvaneMngMessage* mng = CreateMngMessage();
    if (mng->Initialize("fuzzed") == SOLVANE_RETURN_OK) {
        // Make every message the catalogue defines and write it out.
        ServiceCatalogue catalogue;
        LoadMessageCatalogue("fuzzed", catalogue);
        for (const auto& definition : catalogue.messages) {
            ISolvaneMessage* message = nullptr;
            if (mng->MakeMessage(nullptr, definition->name.c_str(), &message) == SOLVANE_RETURN_OK) {
                uint8_t flag = 0;
                mng->IsRequireReturn(&flag, message);
                OrbalFlow::_THandle* stream = OrbalFlow::CreateHandle();
                mng->Serialize(stream, message);
                ISolvaneMessage* again = nullptr;
                if (mng->DeserializeMessage(stream, &again) == SOLVANE_RETURN_OK) {
                    again->Release();
                }
                OrbalFlow::DestroyHandle(stream);
                message->Release();
            }
        }
    }
    mng->Release();
    plat::DialogRecorder::Reset();
    return 0;
}
