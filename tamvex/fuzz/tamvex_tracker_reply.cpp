// Tracker and load-balancer answers: a TVFP packet whose map is read as a
// peer-list answer, and the same bytes read as a load balancer's reply.
// Reading must never fault, and every peer record's texts end within their
// fields.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tamvexcore/TrackerSession.h"
#include "tamvexcore/TvfpPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    std::vector<std::string> trackers;
    tamvex::TrackerSession::ReadBalancerReply(data, size, &trackers);

    TvfpPacket packet;
    if (packet.Parse(data, static_cast<int>(size)) < 0) return 0;
    if (packet.GetValueCount() != 1) return 0;
    const wisp::VariantMap* map = packet.GetValues()[0].GetMap();
    if (map == nullptr) return 0;
    std::vector<tamvex::TrackerPeer> peers;
    tamvex::SwarmSettings settings;
    std::vector<int> rates;
    tamvex::TrackerSession::ReadPeerList(*map, &peers, &settings, &rates);
    for (const tamvex::TrackerPeer& peer : peers) {
        if (memchr(peer.GlobalPeerId, 0, sizeof peer.GlobalPeerId) == nullptr ||
            memchr(peer.PeerAccessIp, 0, sizeof peer.PeerAccessIp) == nullptr ||
            memchr(peer.ContactBrokerIp, 0, sizeof peer.ContactBrokerIp) == nullptr) {
            std::abort();
        }
    }
    return 0;
}
