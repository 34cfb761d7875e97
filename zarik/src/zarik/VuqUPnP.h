// VuqUPnP: one UPnP port mapping on the home router, kept while the
// endpoint lives. A worker thread of its own finds the router, maps the first
// free external port (replacing a mapping that an ended process of this
// client left behind), gives the result once, then checks now and then that
// the router still holds the mapping (adding it again when it lost it) and
// removes the mapping when the object is destroyed.
//
// The router is reached through IVuqUPnPBackend: the library's backend
// speaks UPnP IGD (VuqUPnPMiniupnpc.h); tests give a router of their own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// The router's port-mapping table, as the mapping object uses it. Called on
// the mapping's worker thread only.
class IVuqUPnPBackend {
public:
    virtual ~IVuqUPnPBackend() = default;

    struct Entry {
        std::string client;  // internal client address
        uint16_t internalPort = 0;
        std::string description;
        bool enabled = false;
    };
    enum class Lookup { kNone, kFound, kError };

    // Finds the router; false (with the reason's code) when none answers.
    virtual bool Open(int* error) = 0;
    // This machine's address as the router sees it ("" when unknown).
    virtual std::string LocalAddress() = 0;
    virtual Lookup GetEntry(uint16_t externalPort, bool tcp, Entry* entry) = 0;
    virtual bool AddEntry(uint16_t externalPort, bool tcp, uint16_t internalPort, const std::string& client,
                          const std::string& description) = 0;
    virtual bool RemoveEntry(uint16_t externalPort, bool tcp) = 0;
};

// The mapping's owner: gets the mapped external port (0: none) once, on the
// mapping's worker thread.
class _IVuqUPnPEvent {
public:
    virtual void VuqUPnP_OnResult(uint16_t port) = 0;

protected:
    ~_IVuqUPnPEvent() = default;
};

class IVuqUPnP {
public:
    // Starts the mapping; false ("Mapping Parmeter Error" logged) when a port
    // is 0 or a text is null, or when a mapping was started already.
    virtual bool AddPortMapping(uint16_t firstExternalPort, uint16_t internalPort, const char* internalClient,
                                const char* descriptionPrefix, bool tcp) = 0;
    // Removes the mapping, ends the worker thread (waiting for it) and frees
    // the object.
    virtual void Destroy() = 0;

protected:
    virtual ~IVuqUPnP() = default;
};

class VuqUPnP final : public IVuqUPnP {
public:
    // External ports tried in a row from the first one.
    static constexpr int kPortsToTry = 10;
    // How often the router is asked whether it still holds the mapping.
    static constexpr uint32_t kDefaultRecheckMs = 30000;

    VuqUPnP(_IVuqUPnPEvent* receiver, std::unique_ptr<IVuqUPnPBackend> backend,
            uint32_t recheckMs = kDefaultRecheckMs);
    VuqUPnP(const VuqUPnP&) = delete;
    VuqUPnP& operator=(const VuqUPnP&) = delete;

    bool AddPortMapping(uint16_t firstExternalPort, uint16_t internalPort, const char* internalClient,
                        const char* descriptionPrefix, bool tcp) override;
    void Destroy() override;

    // The mapped external port (0: none yet, or none at all).
    uint16_t GetMappedPort() const;
    const std::string& GetDescription() const { return m_strDescription; }

    // A mapping left by an ended process of this program on this client:
    // the same client, and a description of the prefix, "|" and the decimal
    // id of a process that no longer runs.
    static bool IsStale(const IVuqUPnPBackend::Entry& entry, const std::string& client, const std::string& prefix);

private:
    ~VuqUPnP() override;

    void Run();
    uint16_t ChoosePort();
    // Adds the mapping again when the router no longer holds it.
    void Recheck();

    _IVuqUPnPEvent* m_pReceiver;
    std::unique_ptr<IVuqUPnPBackend> m_backend;
    const uint32_t m_uRecheckMs;
    uint16_t m_usFirstExternalPort = 0;
    uint16_t m_usInternalPort = 0;
    std::string m_strClient;
    bool m_bTcp = true;
    std::string m_strPrefix;
    std::string m_strDescription;  // prefix "|" this process's id

    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_bQuit = false;
    uint16_t m_usMappedPort = 0;
};
