// Bounds-checked reading of a byte run, and the exceptions of the base layer's
// binary readers and writers (thrown by value).
#pragma once

#include <cstdint>
#include <string>

struct Vuq_BinaryScannerException {
    int m_nErrorCode;  // 1: not enough input
};

struct Vuq_BinaryReaderException {
    static constexpr int ERROR_INPUT_STREAM_EOF = 200;  // the input ended before the value
    int m_nErrorCode;
};

struct Vuq_BinaryWriterException {
    static constexpr int ERROR_OUTPUT_TOO_SMALL = 100;  // the output block is too small
    int m_nErrorCode;
};

class Vuq_BinaryScanner {
public:
    static constexpr int kNotEnoughInput = 1;

    Vuq_BinaryScanner() = default;
    virtual ~Vuq_BinaryScanner() = default;

    // The bytes are borrowed, not owned; the position starts at 0.
    void SetData(const void* data, int length) {
        m_pData = static_cast<const unsigned char*>(data);
        m_nLength = length < 0 ? 0 : length;
        m_nPosition = 0;
    }
    int GetPosition() const { return m_nPosition; }
    int GetLength() const { return m_nLength; }
    int GetRemaining() const { return m_nLength - m_nPosition; }

    // Each throws Vuq_BinaryScannerException{1} when fewer bytes remain than
    // it needs, leaving the position where it was (the texts: after their length).
    void ReadBytes(void* out, int count);
    uint8_t ReadU8();
    uint16_t ReadU16();  // big-endian
    uint32_t ReadU32();  // big-endian
    void ReadString16(std::string& out);  // big-endian 16-bit length, then the text
    void ReadString8(std::string& out);   // 8-bit length, then the text

private:
    // The length field has been read already: it stays consumed on failure.
    void ReadText(int length, std::string& out);

    const unsigned char* m_pData = nullptr;
    int m_nPosition = 0;
    int m_nLength = 0;
};
