#include "tamvexcore/PeerId.h"

#include <cstring>
#include <string>

#include "VuqBase/Vuq_Log.h"
#include "VuqBase/Vuq_Util.h"
#include "plat/random.h"

namespace tamvex {

PeerId::PeerId() {
    unsigned char bytes[kLength / 2] = {};
    if (!plat::RandomBytes(bytes, sizeof bytes)) Vuq_Assert("hResult == S_OK", __FILE__, __LINE__);
    std::string hex = Vuq::ToHexString(bytes, static_cast<int>(sizeof bytes));
    std::memcpy(m_text, hex.data(), kLength);
    m_text[kLength] = '\0';
}

}  // namespace tamvex
