// PeerId: the engine's identity among peers, made once at start: 20
// upper-case hexadecimal characters (ten random bytes, "%02X" each) and a NUL.
#pragma once

namespace tamvex {

class PeerId {
public:
    static constexpr int kLength = 20;

    PeerId();
    const char* c_str() const { return m_text; }

private:
    char m_text[kLength + 1];
};

}  // namespace tamvex
