// picker_bench: one whole download of 20,000 pieces (two 32 KiB slices
// each) from 40 peers through PiecePicker, from the random first piece to
// the end game: each peer in turn fills its request queue (8) and delivers
// its oldest slice; end-game cancels are honoured. The content file does
// nothing (no I/O, every digest passes), so only the picker is measured.
//
// Baseline, measured in the same run over the same swarm and schedule: a
// naive scan picker with the same policy (pieces in progress first, else the
// rarest missing piece the peer holds, else the end game), which finds the
// rarest piece by scanning every piece instead of keeping availability
// buckets. Prints hand-out and receive operations per second of both and
// ratio = picker operations per second / naive operations per second.
//
// Arguments: [pieces] [peers] (defaults 20000 40).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tamvexcore/PiecePicker.h"
#include "tamvexcore/PieceSliceTracker.h"
#include "tamvexcore/TamvexConfig.h"
#include "tamvexcore/TamvexContentFile.h"
#include "tamvexcore/TamvexMetaFile.h"
#include "wisp/HessianMessage.h"
#include "wisp/MemoryIO.h"
#include "wisp/VariantList.h"
#include "wisp/VariantMap.h"
#include "toolargs/ToolArgs.h"

namespace {

using Clock = std::chrono::steady_clock;
using tamvex::PiecePicker;
using tamvex::PieceSliceTracker;

constexpr int32_t kPieceLength = 65536;
constexpr int32_t kSlice = 32768;
constexpr int kQueue = 8;

wisp::Variant Text(const char* s) { return wisp::Variant(s, 1); }

std::string Metainfo(int32_t pieces) {
    wisp::Variant top;
    wisp::VariantMap& map = top.SetMap();
    map.Insert(Text("spec ver"), wisp::Variant(int32_t{3}));
    wisp::Variant date;
    date.SetLong(1);
    map.Insert(Text("creation date"), date);
    wisp::Variant info;
    wisp::VariantMap& infoMap = info.SetMap();
    infoMap.Insert(Text("piece length"), wisp::Variant(kPieceLength));
    infoMap.Insert(Text("name"), Text("bench.bin"));
    const std::string digests(static_cast<size_t>(pieces) * 20, '\x5A');
    wisp::Variant digestValue;
    digestValue.SetBytes(digests.data(), static_cast<uint32_t>(digests.size()), 1);
    infoMap.Insert(Text("pieces"), digestValue);
    infoMap.Insert(Text("is package"), wisp::Variant(false));
    wisp::Variant length;
    length.SetLong(static_cast<int64_t>(pieces) * kPieceLength);
    infoMap.Insert(Text("length"), length);
    map.Insert(Text("info"), info);
    wisp::HessianMessage message;
    message.SetKind(wisp::HessianMessage::KIND_MESSAGE);
    wisp::VariantList values;
    values.Append(top);
    wisp::MemoryWriter writer;
    message.Write(writer, values);
    return std::string(writer.GetData(), writer.GetLength());
}

class NullContent : public tamvex::ITamvexContentFile {
public:
    bool WritePiece(int32_t, int32_t, int32_t, const void*) override { return true; }
    bool ReadPiece(int32_t, int32_t, int32_t, void*) override { return true; }
    void ClearPieceFlag(int32_t) override {}
    bool FlushPiece(int32_t) override { return true; }
    bool VerifyPiece(int32_t) override { return true; }
    uint64_t GetSizeOnDisk() override { return 0; }
    bool IsNewFile() override { return true; }
};

class NullJob : public tamvex::IPiecePickerJob {
public:
    int GetContentCheckResult() const override { return tamvex::kResumeFresh; }
    bool IsStopRequested() const override { return false; }
    void UpdateResumeRecord() override {}
};

struct Slice {
    int32_t piece, offset, length;
    bool operator<(const Slice& o) const {
        if (piece != o.piece) return piece < o.piece;
        if (offset != o.offset) return offset < o.offset;
        return length < o.length;
    }
    bool operator==(const Slice& o) const { return piece == o.piece && offset == o.offset && length == o.length; }
};

// The baseline: the same policy without availability buckets.
class NaivePicker {
public:
    NaivePicker(int32_t pieces, int peers)
        : m_state(static_cast<size_t>(pieces), 0), m_avail(static_cast<size_t>(pieces), 0),
          m_has(static_cast<size_t>(peers)), m_out(static_cast<size_t>(peers)), m_missing(pieces) {}

    void SetPeer(int peer, const std::vector<bool>& has) {
        m_has[static_cast<size_t>(peer)] = has;
        for (size_t i = 0; i < has.size(); ++i) m_avail[i] += has[i] ? 1 : 0;
    }

    bool Require(int peer, Slice* out) {
        auto& mine = m_out[static_cast<size_t>(peer)];
        const auto& has = m_has[static_cast<size_t>(peer)];
        if (mine.size() >= kQueue) return false;
        int32_t o = 0, n = 0;
        for (auto& [p, t] : m_progress) {
            if (has[static_cast<size_t>(p)] && t.HasUnrequested() && t.RequireSlice(kSlice, &o, &n)) {
                return Hand(mine, {p, o, n}, out);
            }
        }
        int32_t best = -1;
        for (size_t i = 0; i < m_state.size(); ++i) {
            if (m_state[i] != 0 || !has[i]) continue;
            if (best < 0 || m_avail[i] < m_avail[static_cast<size_t>(best)]) best = static_cast<int32_t>(i);
        }
        if (best >= 0) {
            m_state[static_cast<size_t>(best)] = 1;
            --m_unstarted;
            PieceSliceTracker& t = m_progress[best];
            t.Reset(kPieceLength);
            t.RequireSlice(kSlice, &o, &n);
            return Hand(mine, {best, o, n}, out);
        }
        for (auto& [p, t] : m_progress) {
            if (!has[static_cast<size_t>(p)] || t.IsComplete()) continue;
            std::set<PieceSliceTracker::Slice> excluded;
            for (const Slice& s : mine) {
                if (s.piece == p) excluded.emplace(s.offset, s.length);
            }
            if (t.RequireSliceExcluding(kSlice, &o, &n, excluded)) return Hand(mine, {p, o, n}, out);
        }
        return false;
    }

    void Receive(int peer, const Slice& s, std::vector<int>* cancel) {
        cancel->clear();
        m_out[static_cast<size_t>(peer)].erase(s);
        auto it = m_progress.find(s.piece);
        if (it == m_progress.end()) return;
        it->second.CompleteSlice(s.offset, s.length);
        if (it->second.IsComplete()) {
            m_progress.erase(it);
            m_state[static_cast<size_t>(s.piece)] = 2;
            --m_missing;
        }
        for (size_t other = 0; other < m_out.size(); ++other) {
            if (static_cast<int>(other) != peer && m_out[other].erase(s) != 0) cancel->push_back(static_cast<int>(other));
        }
    }

    bool Done() const { return m_missing == 0; }
    // No missing piece is left to start.
    bool InEndGame() const { return m_unstarted == 0; }

private:
    static bool Hand(std::set<Slice>& mine, const Slice& s, Slice* out) {
        mine.insert(s);
        *out = s;
        return true;
    }

    std::vector<int> m_state;  // 0 missing, 1 in progress, 2 present
    std::vector<int> m_avail;
    std::vector<std::vector<bool>> m_has;
    std::vector<std::set<Slice>> m_out;
    std::map<int32_t, PieceSliceTracker> m_progress;
    int32_t m_missing;
    int32_t m_unstarted = static_cast<int32_t>(m_state.size());
};

// The real picker behind the same two calls.
class RealPicker {
public:
    RealPicker(int32_t pieces, int peers) : m_sessions(static_cast<size_t>(peers)) {
        const std::string bytes = Metainfo(pieces);
        if (!m_meta.Load(bytes.data(), bytes.size()) || m_meta.GetPieceCount() != pieces) {
            std::fprintf(stderr, "picker_bench: the metainfo did not load\n");
            std::exit(1);
        }
        m_config.SetLeastOutstanding(kQueue);
        m_picker.GetBitField().Assign(static_cast<uint32_t>(pieces), nullptr);
        m_picker.Init(&m_job, &m_meta, &m_config, &m_content);
        uint32_t seed = 12345;
        m_picker.SetRandom([seed]() mutable { return seed = seed * 1103515245u + 12345u; });
    }
    void SetPeer(int peer, const std::vector<bool>& has) {
        BitField bits;
        bits.Assign(static_cast<uint32_t>(has.size()), nullptr);
        for (size_t i = 0; i < has.size(); ++i) {
            if (has[i]) bits.SetBit(static_cast<uint32_t>(i), true);
        }
        m_picker.AddPeer(Session(peer));
        m_picker.SetPeerBitField(Session(peer), bits);
    }
    bool Require(int peer, Slice* out) {
        return m_picker.RequirePieceSliceForPeer(Session(peer), kSlice, &out->piece, &out->offset, &out->length);
    }
    void Receive(int peer, const Slice& s, std::vector<int>* cancel) {
        m_picker.ReceivePieceSliceFromPeer(Session(peer), s.piece, s.offset, s.length, m_data, &m_cancel);
        cancel->clear();
        for (PeerSessionHandler* session : m_cancel) {
            cancel->push_back(static_cast<int>(reinterpret_cast<char*>(session) - m_sessions.data()));
        }
    }
    bool Done() { return m_picker.IsDownloadCompleted(); }
    bool InEndGame() { return m_picker.GetMode() == PiecePicker::END_GAME_MODE; }

private:
    PeerSessionHandler* Session(int peer) { return reinterpret_cast<PeerSessionHandler*>(&m_sessions[static_cast<size_t>(peer)]); }

    std::vector<char> m_sessions;  // addresses standing for the sessions
    TamvexMetaFile m_meta;
    TamvexConfig m_config;
    NullContent m_content;
    NullJob m_job;
    PiecePicker m_picker;
    PiecePicker::SessionList m_cancel;
    char m_data[kSlice] = {};
};

struct Result {
    uint64_t handOuts = 0;      // calls that handed out a slice
    uint64_t refusals = 0;      // calls that found nothing
    uint64_t receives = 0;
    uint64_t endGameHandOuts = 0;
    double handOutSeconds = 0;
    double receiveSeconds = 0;
    bool completed = false;
    double HandOutRate() const { return static_cast<double>(handOuts + refusals) / handOutSeconds; }
    double ReceiveRate() const { return static_cast<double>(receives) / receiveSeconds; }
    double TotalRate() const {
        return static_cast<double>(handOuts + refusals + receives) / (handOutSeconds + receiveSeconds);
    }
};

template <class Picker>
Result Run(Picker& picker, const std::vector<std::vector<bool>>& swarm, bool (*inEndGame)(Picker&)) {
    Result r;
    const int peers = static_cast<int>(swarm.size());
    for (int p = 0; p < peers; ++p) picker.SetPeer(p, swarm[static_cast<size_t>(p)]);
    std::vector<std::deque<Slice>> queues(static_cast<size_t>(peers));
    std::vector<int> cancel;
    uint64_t idleTurns = 0;
    for (uint64_t turn = 0; !picker.Done() && idleTurns < static_cast<uint64_t>(peers) * 4; ++turn) {
        const int p = static_cast<int>(turn % static_cast<uint64_t>(peers));
        auto& queue = queues[static_cast<size_t>(p)];
        bool progressed = false;
        for (;;) {
            Slice s{};
            const bool endGame = inEndGame != nullptr && inEndGame(picker);
            const Clock::time_point t = Clock::now();
            const bool got = picker.Require(p, &s);
            r.handOutSeconds += std::chrono::duration<double>(Clock::now() - t).count();
            if (!got) {
                ++r.refusals;
                break;
            }
            ++r.handOuts;
            if (endGame) ++r.endGameHandOuts;
            queue.push_back(s);
        }
        if (!queue.empty()) {
            const Slice s = queue.front();
            queue.pop_front();
            const Clock::time_point t = Clock::now();
            picker.Receive(p, s, &cancel);
            r.receiveSeconds += std::chrono::duration<double>(Clock::now() - t).count();
            ++r.receives;
            progressed = true;
            // The cancelled peers drop the duplicate request.
            for (int other : cancel) {
                auto& q = queues[static_cast<size_t>(other)];
                q.erase(std::remove(q.begin(), q.end(), s), q.end());
            }
        }
        idleTurns = progressed ? 0 : idleTurns + 1;
    }
    r.completed = picker.Done();
    return r;
}

void Print(const char* name, const Result& r) {
    std::printf("%-18s hand-out %9.0f ops/s (%llu slices, %llu refusals, %llu in end game), "
                "receive %9.0f ops/s (%llu), %.3f s, %s\n",
                name, r.HandOutRate(), static_cast<unsigned long long>(r.handOuts),
                static_cast<unsigned long long>(r.refusals), static_cast<unsigned long long>(r.endGameHandOuts),
                r.ReceiveRate(), static_cast<unsigned long long>(r.receives), r.handOutSeconds + r.receiveSeconds,
                r.completed ? "complete" : "INCOMPLETE");
}

}  // namespace

const toolargs::Tool kTool{
    "picker_bench",
    "usage: picker_bench [PIECES] [PEERS]\n"
    "One whole download of PIECES pieces (default 20000) from PEERS peers (40)\n"
    "through PiecePicker beside a naive scanning picker. Prints operations/s of\n"
    "both and ratio=<picker / naive>.\n"};

int main(int argc, char** argv) {
    const toolargs::Operands args(kTool, argc, argv, 2);
    const int32_t pieces = static_cast<int32_t>(args.Number(0, 20000));
    const int peers = static_cast<int>(args.Number(1, 40));

    // Peer 0 is a seed, so every piece can be had; the others hold each
    // piece with probability one half.
    std::mt19937 random(42);
    std::vector<std::vector<bool>> swarm(static_cast<size_t>(peers), std::vector<bool>(static_cast<size_t>(pieces)));
    for (int p = 0; p < peers; ++p) {
        for (int32_t i = 0; i < pieces; ++i) swarm[static_cast<size_t>(p)][static_cast<size_t>(i)] = p == 0 || (random() & 1) != 0;
    }

    std::printf("picker_bench: %d pieces of %d bytes, %d peers, slices of %d, queue %d\n", pieces, kPieceLength,
                peers, kSlice, kQueue);
    RealPicker real(pieces, peers);
    const Result picked = Run<RealPicker>(real, swarm, [](RealPicker& p) { return p.InEndGame(); });
    Print("PiecePicker", picked);
    NaivePicker naive(pieces, peers);
    const Result scanned = Run<NaivePicker>(naive, swarm, [](NaivePicker& p) { return p.InEndGame(); });
    Print("naive scan (base)", scanned);
    std::printf("hand-out ratio=%.2f receive ratio=%.2f\n", picked.HandOutRate() / scanned.HandOutRate(),
                picked.ReceiveRate() / scanned.ReceiveRate());
    std::printf("ratio=%.2f\n", picked.TotalRate() / scanned.TotalRate());
    return picked.completed && scanned.completed ? 0 : 1;
}
