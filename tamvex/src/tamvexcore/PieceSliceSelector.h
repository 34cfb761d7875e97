// What a peer or CDN session needs of the job's piece picker: which slice to
// ask a peer or a CDN for next, giving a refused slice back, whether the
// download is complete, and reading a slice for upload.
#pragma once

#include <cstdint>

class PeerSessionHandler;

class IPieceSliceSelector {
public:
    virtual ~IPieceSliceSelector() = default;
    // A slice of at most `most` bytes to request from the handler's peer;
    // false when there is none.
    virtual bool RequirePieceSliceForPeer(PeerSessionHandler* handler, uint32_t most, uint32_t* index,
                                          uint32_t* begin, uint32_t* length) = 0;
    // The peer will not send this slice: it may be asked elsewhere.
    virtual void CancelPieceSliceForPeer(PeerSessionHandler* handler, uint32_t index, uint32_t begin,
                                         uint32_t length) = 0;
    // A slice of at most `most` bytes for a CDN session (which asks with the
    // nominal piece length); false when there is none.
    virtual bool RequirePieceSliceForCdn(uint32_t /*most*/, uint32_t* /*index*/, uint32_t* /*begin*/,
                                         uint32_t* /*length*/) {
        return false;
    }
    // A CDN session gave the slice up: it may be asked elsewhere.
    virtual void CancelPieceSliceForCdn(uint32_t /*index*/, uint32_t /*begin*/, uint32_t /*length*/) {}
    virtual bool IsDownloadComplete() = 0;
    // Reads a slice for upload into buffer: the length read, 0 when the
    // upload allowance does not permit it now, negative on a file error.
    virtual int ReadPieceSliceForPeer(PeerSessionHandler* handler, uint32_t index, uint32_t begin, uint32_t length,
                                      uint8_t* buffer) = 0;
};
