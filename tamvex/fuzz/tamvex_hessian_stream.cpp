// The engine's stream decoder over hostile bytes, fed in uneven pieces. The
// oracle: it accepts exactly what the memory decoder accepts, with values
// that encode to the same bytes, and never reads past what the source offered.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wisp/Hessian.h"
#include "wisp/HessianStreamReader.h"

namespace {

class Pieces : public wisp::HessianStreamSource {
public:
    Pieces(const uint8_t* data, size_t size, size_t step) : m_data(data), m_size(size), m_step(step) {}
    int Read(void* buffer, size_t n) override {
        size_t left = m_size - m_at;
        if (left == 0) return 0;
        size_t give = n < m_step ? n : m_step;
        if (give > left) give = left;
        std::memcpy(buffer, m_data + m_at, give);
        m_at += give;
        return static_cast<int>(give);
    }
    size_t Consumed() const { return m_at; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_step;
    size_t m_at = 0;
};

// Values are compared by their bytes: a map may hold a key twice, which a
// comparison by look-up cannot tell apart.
std::string Encoded(const wisp::Variant& value) {
    wisp::MemoryWriter writer;
    if (!wisp::Hessian::WriteValue(writer, value)) return "(not writable)";
    return std::string(writer.GetData(), writer.GetLength());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks how the source cuts its pieces.
    size_t step = 1 + data[0] % 7;
    ++data;
    --size;

    wisp::Variant fromMemory;
    wisp::MemoryReader reader(data, size);
    bool memoryOk = wisp::Hessian::ReadValue(reader, fromMemory);

    Pieces source(data, size, step);
    wisp::HessianStreamReader stream(source);
    wisp::Variant fromStream;
    bool streamOk = stream.ReadValue(fromStream);

    if (source.Consumed() > size) std::abort();
    if (memoryOk != streamOk) std::abort();
    if (memoryOk && Encoded(fromMemory) != Encoded(fromStream)) std::abort();
    return 0;
}
