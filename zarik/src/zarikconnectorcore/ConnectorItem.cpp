#include "zarikconnectorcore/ConnectorItem.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "plat/localtime.h"
#include "plat/thread.h"
#include "zarik/ZarikSheaf.h"
#include "zarikconnectorcore/ZarikConnectorMain.h"

// ---------------------------------------------------------------------------
// ConnectingLog

void ConnectingLog::Add(int line, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const int millis =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char head[96];
    std::snprintf(head, sizeof(head), "[%6d] [%02d:%02d %02d:%03d] [%4u] ", line, local.tm_hour, local.tm_min,
                  local.tm_sec, millis, static_cast<unsigned>(plat::CurrentThreadId()));
    VUQ_LOG(VUQ_LOG_TRACE, "%s", text);
    Vuq_AutoLock lock(m_lock);
    m_text += head;
    m_text += text;
    m_text += "\n";
}

void ConnectingLog::Flush(int level) {
    std::string text;
    {
        Vuq_AutoLock lock(m_lock);
        text.swap(m_text);
    }
    if (!text.empty()) ZarikSheaf::SendEventLine("ZARIK", level, text.data(), static_cast<int>(text.size()));
}

std::string ConnectingLog::Text() {
    Vuq_AutoLock lock(m_lock);
    return m_text;
}

std::string ConnectorItems::HexDump(const uint8_t* data, uint32_t length) {
    std::string text;
    char byte[4];
    for (uint32_t i = 0; i < length && i < 512; ++i) {
        std::snprintf(byte, sizeof(byte), "%02x ", data[i]);
        text += byte;
    }
    return text;
}

// ---------------------------------------------------------------------------
// ConnectorItem

ConnectorItem::ConnectorItem(ZarikConnectorMain* connector, const char* title)
    : m_pConnector(connector), m_log(title) {
    m_pConnector->ItemBorn();
}

ConnectorItem::~ConnectorItem() { m_pConnector->ItemGone(); }

long ConnectorItem::Release() {
    const long count = --m_nRef;
    if (count == 0) delete this;
    return count;
}

bool ConnectorItem::IsDead() {
    Vuq_AutoLock lock(m_lock);
    return m_bDead;
}

VUQ_TIMER_HANDLE ConnectorItem::ArmTimer(uint32_t ms) {
    IVuqTimer* timer = m_pConnector->GetSettings().timer;
    if (timer == nullptr) return nullptr;
    AddRef();  // the timer's
    VUQ_TIMER_HANDLE handle = timer->SetTimer(ms, this);
    if (handle == nullptr) Release();  // never the last: the caller holds one
    return handle;
}

void ConnectorItem::KillTimer(VUQ_TIMER_HANDLE handle) {
    if (handle != nullptr) m_pConnector->GetSettings().timer->KillTimer(handle);
}
