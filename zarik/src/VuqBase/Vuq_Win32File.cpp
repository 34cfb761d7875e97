#include "VuqBase/Vuq_Win32File.h"

#include "VuqBase/Vuq_Buffer.h"
#include "VuqBase/Vuq_Log.h"
#include "VuqBase/Vuq_Utf.h"
#include "plat/rawfile.h"

Vuq_Win32File::Vuq_Win32File(const Vuq_Win32File& other) {
    if (other.m_hFile != plat::rawfile::kInvalid) m_hFile = plat::rawfile::Duplicate(other.m_hFile);
}

Vuq_Win32File& Vuq_Win32File::operator=(const Vuq_Win32File& other) {
    if (this == &other) return *this;
    Close();
    if (other.m_hFile != plat::rawfile::kInvalid) m_hFile = plat::rawfile::Duplicate(other.m_hFile);
    return *this;
}

Vuq_Win32File::~Vuq_Win32File() { Close(); }

bool Vuq_Win32File::Open(const char16_t* name, uint32_t access, uint32_t share, uint32_t disposition) {
    return Open(Vuq::WideToUtf8(name).c_str(), access, share, disposition);
}

bool Vuq_Win32File::Open(const char* name, uint32_t access, uint32_t share, uint32_t disposition) {
    (void)share;
    if (m_hFile != plat::rawfile::kInvalid) {
        Vuq_Assert("m_hFile == INVALID_HANDLE_VALUE", __FILE__, __LINE__);
        Close();
    }
    if (name == nullptr || *name == 0) return false;
    uint32_t mode = 0;
    if (access & VUQ_GENERIC_READ) mode |= plat::rawfile::kRead;
    if (access & VUQ_GENERIC_WRITE) mode |= plat::rawfile::kWrite;
    m_hFile = plat::rawfile::Open(name, mode, disposition);
    return m_hFile != plat::rawfile::kInvalid;
}

void Vuq_Win32File::Close() {
    if (m_hFile == plat::rawfile::kInvalid) return;
    if (!plat::rawfile::Close(m_hFile)) Vuq_Assert("::CloseHandle( m_hFile )", __FILE__, __LINE__);
    m_hFile = plat::rawfile::kInvalid;
}

bool Vuq_Win32File::IsOpen() const { return m_hFile != plat::rawfile::kInvalid; }

bool Vuq_Win32File::Read(void* buffer, uint32_t count, uint32_t* read) {
    if (m_hFile == plat::rawfile::kInvalid) return false;
    return plat::rawfile::Read(m_hFile, buffer, count, read);
}

uint32_t Vuq_Win32File::GetSize(uint32_t* high) {
    int64_t size = m_hFile == plat::rawfile::kInvalid ? -1 : plat::rawfile::Size(m_hFile);
    if (size < 0) return VUQ_INVALID_FILE_SIZE;
    if (high != nullptr) *high = static_cast<uint32_t>(static_cast<uint64_t>(size) >> 32);
    return static_cast<uint32_t>(size);
}

bool Vuq_Win32File::ReadFully(void* buffer, uint32_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
    uint32_t done = 0;
    while (done < size) {
        uint32_t got = 0;
        if (!Read(out + done, size - done, &got)) return false;
        if (got == 0) {
            VUQ_LOG(50, "Read() return true, but dwRead is zero");
            uint32_t high = 0;
            uint32_t low = GetSize(&high);
            VUQ_LOG(50, "GetFileSize() = %lld", static_cast<long long>((uint64_t{high} << 32) | low));
            int64_t position = plat::rawfile::Position(m_hFile);
            VUQ_LOG(50, "SetFilePointer() %d, %d", static_cast<int>(position & 0xFFFFFFFF), static_cast<int>(position >> 32));
            return false;
        }
        done += got;
    }
    return true;
}

namespace Vuq::Util {

bool LoadFile(const char* path, Vuq_Buffer* buffer) {
    if (buffer == nullptr) return false;
    buffer->SetLength(0);
    Vuq_Win32File file;
    if (!file.Open(path, VUQ_GENERIC_READ, VUQ_FILE_SHARE_READ | VUQ_FILE_SHARE_WRITE, VUQ_OPEN_EXISTING)) return false;
    uint32_t high = 0;
    uint32_t size = file.GetSize(&high);
    // 4 GiB and more do not fit a buffer length: refused rather than cut.
    if (size == VUQ_INVALID_FILE_SIZE || high != 0) return false;
    if (size == 0) return true;
    buffer->Reserve(size);
    if (!file.ReadFully(buffer->GetBuffer(), size)) return false;
    buffer->SetLength(size);
    return true;
}

bool LoadFile(const char16_t* path, Vuq_Buffer* buffer) { return LoadFile(Vuq::WideToUtf8(path).c_str(), buffer); }

}  // namespace Vuq::Util
