// One peer as the tracker lists it.
#pragma once

#include <cstdint>

struct PeerRecord {
    char m_peerId[21] = {};
    char m_text1[33] = {};
    char m_text2[33] = {};
    uint16_t m_value = 0;
    char m_address[33] = {};
    uint16_t m_port = 0;
};
