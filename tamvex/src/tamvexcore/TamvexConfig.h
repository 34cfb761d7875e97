// TamvexConfig: a download job's settings record. The job resets it to the
// defaults when it starts and applies the options the tracker sends (0 there
// means "use the default"); its peer sessions, piece picker and CDN session
// read it through the getters. It also holds the job's save folder, the CDN
// base path given at the start, and the job's piece set.
//
// No lock: the job writes it before its sessions start reading it.
#pragma once

#include <cstdint>
#include <string>

#include "tamvexcore/BitField.h"

class TamvexConfig {
public:
    static constexpr uint16_t kDefaultPeerTarget = 20;
    static constexpr uint16_t kDefaultPeerLimit = 40;
    static constexpr uint16_t kDefaultLeastOutstanding = 4;
    static constexpr uint16_t kDefaultMostOutstanding = 300;
    static constexpr uint32_t kDefaultSliceSize = 32768;
    static constexpr uint16_t kDefaultUploadSlots = 5;

    // Empty texts, empty piece set, the default numbers.
    TamvexConfig();
    TamvexConfig(const TamvexConfig&) = delete;
    TamvexConfig& operator=(const TamvexConfig&) = delete;

    // The six numbers to their defaults; the save folder empty.
    void ResetToDefaults();

    // Each setter stores its argument, or the default when given 0.
    // Peer target: below this many peers the job asks the tracker for more.
    void SetPeerTarget(uint16_t value);
    // Peer limit: most peer connections; an accepted session beyond it closes.
    void SetPeerLimit(uint16_t value);
    // Bounds of the requests one peer may have outstanding.
    void SetLeastOutstanding(uint16_t value);
    void SetMostOutstanding(uint16_t value);
    // Largest slice requested from or served to a peer, in bytes.
    void SetSliceSize(uint32_t value);
    // Number of peers kept unchoked.
    void SetUploadSlots(uint16_t value);

    uint16_t GetPeerTarget() const { return m_peerTarget; }
    uint16_t GetPeerLimit() const { return m_peerLimit; }
    uint16_t GetLeastOutstanding() const { return m_leastOutstanding; }
    uint16_t GetMostOutstanding() const { return m_mostOutstanding; }
    uint32_t GetSliceSize() const { return m_sliceSize; }
    uint16_t GetUploadSlots() const { return m_uploadSlots; }

    // The start text: the CDN base path the job was started with, read by
    // the CDN session.
    void SetStartText(const char* text);
    std::string GetStartText() const { return m_startText; }

    // A null or empty text empties the save folder and makes nothing. Any
    // other text is stored, then the folder is made with every missing
    // parent (the path is a Windows-style or local path, resolved by the
    // platform layer). False when it could not be made; the text stays
    // stored, so the job's later writes fail where it looks.
    bool SetSaveFolder(const char16_t* folder);
    const std::u16string& GetSaveFolder() const { return m_saveFolder; }

    // The job's piece set, sized by the job after its metainfo is loaded.
    BitField& GetPieceSet() { return m_pieceSet; }
    const BitField& GetPieceSet() const { return m_pieceSet; }

private:
    std::string m_startText;
    std::u16string m_saveFolder;
    uint16_t m_peerTarget = kDefaultPeerTarget;
    uint16_t m_peerLimit = kDefaultPeerLimit;
    uint16_t m_leastOutstanding = kDefaultLeastOutstanding;
    uint16_t m_mostOutstanding = kDefaultMostOutstanding;
    uint32_t m_sliceSize = kDefaultSliceSize;
    uint16_t m_uploadSlots = kDefaultUploadSlots;
    BitField m_pieceSet;
};
