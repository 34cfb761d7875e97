// ZarikConfigMgr: the process-wide list of Crestpeer servers (contact brokers
// and relays), each "host:port", with a current entry. The endpoint's
// start-up fills it and picks the current entry; sessions and the contact
// network read it and drop entries that fail. Every operation holds the
// instance lock for its whole run; the instance itself is made and deleted
// under a process-wide lock.
//
// Entries compare as whole texts: "1.2.3.4:7000" and "1.2.3.4:07000" differ.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "VuqBase/Vuq_Lock.h"
#include "wisp/Variant.h"

template <class T>
class TSingleton {
public:
    // The instance, made on first use.
    static T* GetInstance();
    // Deletes the instance (the next GetInstance makes a new one).
    static void DestroyInstance();

protected:
    TSingleton() = default;
    virtual ~TSingleton() = default;
};

class ZarikConfigMgr : public TSingleton<ZarikConfigMgr> {
public:
    ~ZarikConfigMgr() override = default;

    // The current entry; true. An empty list gives an empty text (and an
    // assertion line).
    bool GetCurrentCrestpeer(std::string* text);
    // The current entry's host (fewer than 32 characters) and port. An entry
    // without ":" or with a port outside 0..65535 is removed and the next one
    // tried; false when the list is (or becomes) empty or the host is too
    // long (that entry stays).
    bool GetCurrentCrestpeerAddress(uint16_t* port, char host[32]);
    // Removes "host:port".
    void RemoveCrestpeer(const char* host, int port);
    // Removes the first entry equal to the text; never the last entry left.
    void RemoveCrestpeer(const char* text);
    // Appends the override of Zarik_SetCrestpeer (no duplicate test).
    void AddCrestpeerOverride();
    // Replaces the list; the current index stays as it is.
    void SetCrestpeerList(const std::vector<std::string>& list);
    size_t GetCrestpeerCount();
    bool IsCrestpeer(const char* host, int port);
    // Whether an entry names this host (its text before ":"), any port.
    bool IsCrestpeerHost(const char* host);

    // The current index, and choosing it (start-up: a random entry).
    uint16_t GetCurrentIndex();
    void SetCurrentIndex(uint16_t index);
    std::vector<std::string> GetCrestpeerList();

private:
    friend class TSingleton<ZarikConfigMgr>;
    ZarikConfigMgr() = default;

    std::vector<wisp::Variant> m_listCrestpeers;
    uint16_t m_usIndexCrestpeer = 0;
    Vuq_CriticalSection m_lock{2000};
};
