// Shared by the contact-network and two-process tests: the test servers
// started as processes beside the test program (crestpeer, netchecker), and a
// raw Quor peer on a blocking loopback socket with bounded waits.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VuqBase/QuorReader.h"
#include "VuqBase/QuorWriter.h"
#include "plat/errors.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "plat/socket.h"
#include "heldport.h"
#include "testsupport.h"
#include "wisp/HessianMessage.h"
#include "wisp/MemoryIO.h"
#include "wisp/VariantList.h"
#include "wisp/VariantMap.h"

extern char** environ;

namespace zariktest {

// A program of this tree started with its output in a file; its first
// output line ("key=value key=value ...") is read once it appears.
class ToolProcess {
public:
    // `extraEnvironment` ("NAME=value" items) is added to the inherited one.
    ToolProcess(const std::string& output, const std::string& program, const std::vector<std::string>& options,
                const char* lastKey, const std::vector<std::string>& extraEnvironment = {})
        : m_output(output) {
        std::vector<std::string> args = {(plat::ProgramDir() / program).string()};
        args.insert(args.end(), options.begin(), options.end());
        plat::StartInfo info;
        info.application = args[0];
        info.commandLine = plat::JoinCommandLine(args);
        info.stdoutFile = m_output;
        if (!extraEnvironment.empty()) {
            std::vector<std::string> environment;
            for (char** item = environ; *item != nullptr; ++item) environment.emplace_back(*item);
            // A later item of the same name would be ignored: replace instead.
            for (const std::string& extra : extraEnvironment) {
                const std::string name = extra.substr(0, extra.find('=') + 1);
                std::erase_if(environment, [&](const std::string& item) { return item.rfind(name, 0) == 0; });
                environment.push_back(extra);
            }
            info.environment = environment;
        }
        info.endWithCaller = true;  // ends with the test, also on a time-out
        m_process = plat::Process::Start(info);
        EXPECT_NE(m_process, nullptr) << program << " is expected beside the test program";
        for (int i = 0; i < 2000 && m_process != nullptr && lastKey != nullptr; ++i) {
            std::ifstream file(m_output);
            std::string line;
            if (std::getline(file, line) && line.find(std::string(lastKey) + "=") != std::string::npos) {
                // "key=value" words; the words up to the next "key=" belong
                // to the value (a path with blanks, as the temporary folder's).
                std::vector<std::pair<size_t, size_t>> words;  // start, end
                for (size_t at = line.find_first_not_of(' '); at != std::string::npos;
                     at = line.find_first_not_of(' ', words.back().second)) {
                    words.emplace_back(at, std::min(line.find(' ', at), line.size()));
                }
                for (size_t i = 0; i < words.size(); ++i) {
                    const size_t equals = line.find('=', words[i].first);
                    if (equals >= words[i].second) continue;
                    size_t last = i;
                    while (last + 1 < words.size() && line.find('=', words[last + 1].first) >= words[last + 1].second) ++last;
                    values[line.substr(words[i].first, equals - words[i].first)] =
                        line.substr(equals + 1, words[last].second - equals - 1);
                }
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (lastKey != nullptr) {
            EXPECT_FALSE(values.empty()) << program << " printed nothing";
        }
    }
    ~ToolProcess() { Stop(); }
    void Stop() {
        if (m_process != nullptr) {
            m_process->Terminate(0);
            m_process->Wait(plat::wait::kInfinite);
            m_process.reset();
        }
    }
    // The exit code once the program ended on its own within the wait.
    std::optional<uint32_t> WaitExit(uint32_t waitMs) {
        if (m_process == nullptr || m_process->Wait(waitMs) != plat::wait::kObject0) return std::nullopt;
        return m_process->ExitCode();
    }
    // The process id (0 when it did not start).
    uint32_t Pid() const { return m_process != nullptr ? m_process->Id() : 0; }
    // Everything the program wrote so far.
    std::string Output() const {
        std::ifstream file(m_output);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    // Waits (30 s at most) until the output holds the text.
    bool WaitOutput(const std::string& text) const {
        for (int i = 0; i < 3000; ++i) {
            if (Output().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // The rest of the first output line that starts with the prefix.
    std::string LineAfter(const std::string& prefix) const {
        std::istringstream lines(Output());
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
        }
        return std::string();
    }
    uint16_t Port(const char* key) const {
        auto found = values.find(key);
        return found != values.end() ? static_cast<uint16_t>(std::stoul(found->second)) : 0;
    }
    std::map<std::string, std::string> values;

private:
    std::string m_output;
    std::unique_ptr<plat::Process> m_process;
};

inline plat::SockAddrIn LoopbackAddress(uint16_t port) {
    plat::SockAddrIn a;
    a.family = plat::kAfInet;
    a.port = plat::HostToNet16(port);
    a.address = plat::HostToNet32(0x7F000001);
    return a;
}

// A blocking loopback socket whose reads wait at most a bounded time.
class RawSocket {
public:
    RawSocket() = default;
    explicit RawSocket(int socket) : m_socket(socket) {}
    RawSocket(RawSocket&& o) noexcept { std::swap(m_socket, o.m_socket); }
    RawSocket& operator=(RawSocket&& o) noexcept {
        std::swap(m_socket, o.m_socket);
        return *this;
    }
    ~RawSocket() { Close(); }
    static RawSocket Connect(uint16_t port) {
        RawSocket s(plat::SocketOpen(plat::SockType::kStream));
        if (plat::SocketConnect(s.m_socket, LoopbackAddress(port)) != 0) s.Close();
        return s;
    }
    bool IsOpen() const { return m_socket != -1; }
    bool Write(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const int n = plat::SocketSend(m_socket, bytes.data() + done, static_cast<uint32_t>(bytes.size() - done));
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Some bytes; empty when the peer closed or nothing came within the wait.
    std::string ReadSome(int waitMs, bool* closed = nullptr) {
        plat::PollItem item;
        item.descriptor = m_socket;
        item.want = plat::kPollIn;
        if (closed != nullptr) *closed = false;
        if (plat::SocketPoll(&item, 1, waitMs) <= 0) return std::string();
        char buffer[65536];
        const int got = plat::SocketRecv(m_socket, buffer, sizeof(buffer));
        if (got <= 0) {
            if (closed != nullptr) *closed = true;
            return std::string();
        }
        return std::string(buffer, static_cast<size_t>(got));
    }
    void Close() {
        if (m_socket != -1) plat::SocketClose(m_socket);
        m_socket = -1;
    }
    int Descriptor() const { return m_socket; }

private:
    int m_socket = -1;
};

// A listener on 127.0.0.1 for one raw peer at a time.
class RawListener {
public:
    RawListener() {
        m_socket = plat::SocketOpen(plat::SockType::kStream);
        EXPECT_EQ(plat::SocketBind(m_socket, LoopbackAddress(0)), 0);
        EXPECT_EQ(plat::SocketListen(m_socket), 0);
        plat::SockAddrIn bound;
        plat::SocketLocalName(m_socket, &bound);
        port = plat::NetToHost16(bound.port);
    }
    ~RawListener() { plat::SocketClose(m_socket); }
    RawSocket Accept(int waitMs = 10000) {
        plat::PollItem item;
        item.descriptor = m_socket;
        item.want = plat::kPollIn;
        if (plat::SocketPoll(&item, 1, waitMs) <= 0) return RawSocket();
        return RawSocket(plat::SocketAccept(m_socket, nullptr));
    }
    uint16_t port = 0;

private:
    int m_socket = -1;
};

struct QuorPacket {
    uint16_t command = 0;
    uint32_t trid = 0;
    std::string field6;
    std::string field7;
    std::string body;
};

inline std::string BuildQuor(uint16_t command, uint32_t trid, const std::string& field6, const std::string& field7,
                             const std::string& body) {
    QuorWriter writer;
    writer.Build(command, field6.c_str(), field7.c_str(), trid, static_cast<uint32_t>(body.size()), false);
    return std::string(writer.GetData(), writer.GetLength()) + body;
}

inline std::string MapBody(wisp::VariantMap& map) {
    wisp::VariantList values;
    values.Append(wisp::Variant(map));
    wisp::HessianMessage message;
    message.SetKind(wisp::HessianMessage::KIND_MESSAGE);
    wisp::MemoryWriter writer;
    message.Write(writer, values);
    return std::string(writer.GetData(), writer.GetLength());
}

// The first value of a body as a map (empty when there is none).
inline wisp::VariantMap ReadMap(const std::string& body) {
    wisp::VariantList values;
    wisp::MemoryReader reader(body.data(), body.size());
    wisp::HessianMessage message;
    wisp::VariantMap map;
    if (!body.empty() && message.Read(values, reader) && values.GetCount() >= 1 && values[0].GetMap() != nullptr)
        map = *values[0].GetMap();
    return map;
}

inline std::string MapText(const wisp::VariantMap& map, const char* key) {
    wisp::Variant value;
    if (!map.Get(wisp::Variant(key, 0), value) || value.GetString() == nullptr) return std::string();
    return std::string(value.GetString(), value.GetDataSize());
}

// The "ResultCode" of an answer's map (-1 when it has none).
inline int ResultCode(const std::string& body) {
    wisp::Variant code;
    if (!ReadMap(body).Get(wisp::Variant("ResultCode"), code) || code.GetType() != wisp::Variant::TYPE_CHAR) return -1;
    return code.GetChar();
}

inline wisp::Variant CharValue(int value) {
    wisp::Variant v;
    v.SetChar(static_cast<int8_t>(value));
    return v;
}

inline wisp::Variant BinaryValue(const std::string& bytes) {
    wisp::Variant v;
    v.SetBytes(bytes.data(), static_cast<uint32_t>(bytes.size()), 1);
    return v;
}

// Quor packets over a raw socket.
class RawQuorPeer {
public:
    RawQuorPeer() = default;
    explicit RawQuorPeer(RawSocket socket) : m_socket(std::move(socket)) {}
    static RawQuorPeer Connect(uint16_t port) { return RawQuorPeer(RawSocket::Connect(port)); }
    bool IsOpen() const { return m_socket.IsOpen(); }
    bool Send(uint16_t command, uint32_t trid, const std::string& field6, const std::string& field7,
              const std::string& body) {
        return m_socket.Write(BuildQuor(command, trid, field6, field7, body));
    }
    bool SendRaw(const std::string& bytes) { return m_socket.Write(bytes); }
    // The next packet within the wait; nothing when none came or the peer closed.
    std::optional<QuorPacket> Read(int waitMs = 10000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            QuorReader reader;
            const int header = m_input.empty() ? 0 : reader.Parse(m_input.data(), m_input.size());
            if (header < 0) return std::nullopt;
            if (header > 0) {
                QuorPacket packet;
                packet.command = reader.GetCmmd();
                packet.trid = reader.GetTrID();
                size_t n = 0;
                const char* text = reader.GetField(1, QuorTransport::kFieldText6, &n);
                if (text != nullptr) packet.field6.assign(text, n);
                text = reader.GetField(1, QuorTransport::kFieldText7, &n);
                if (text != nullptr) packet.field7.assign(text, n);
                packet.body = m_input.substr(static_cast<size_t>(header), reader.GetPayloadSize());
                m_input.erase(0, static_cast<size_t>(header) + reader.GetPayloadSize());
                return packet;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            bool closed = false;
            const std::string bytes = m_socket.ReadSome(static_cast<int>(left.count()), &closed);
            if (closed) {
                m_closed = true;
                return std::nullopt;
            }
            m_input += bytes;
        }
    }
    // The next packet with this command, skipping others (pings).
    std::optional<QuorPacket> ReadCommand(uint16_t command, int waitMs = 10000) {
        for (int i = 0; i < 100; ++i) {
            auto packet = Read(waitMs);
            if (!packet || packet->command == command) return packet;
        }
        return std::nullopt;
    }
    // True when the other side closed within the wait (packets meanwhile are dropped).
    bool WaitClosed(int waitMs = 10000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (!m_closed && std::chrono::steady_clock::now() < until) {
            bool closed = false;
            m_socket.ReadSome(50, &closed);
            if (closed) m_closed = true;
        }
        return m_closed;
    }
    void Close() { m_socket.Close(); }
    // The socket, for raw bytes after the packets (see TakeInput).
    RawSocket& Socket() { return m_socket; }
    // Bytes received after the last packet read, taken out.
    std::string TakeInput() {
        std::string rest;
        rest.swap(m_input);
        return rest;
    }
    // `n` raw bytes of a piped connection (fewer on a close or time-out),
    // those that came with the last packet first.
    std::string ReadRaw(size_t n) {
        std::string got = TakeInput();
        for (int i = 0; i < 200 && got.size() < n; ++i) {
            bool closed = false;
            got += m_socket.ReadSome(100, &closed);
            if (closed) break;
        }
        return got;
    }

private:
    RawSocket m_socket;
    std::string m_input;
    bool m_closed = false;
};

// The contact broker, with its control lines.
class CrestpeerProcess {
public:
    // `options` are added to the command line (relay limits); a `wrapper`
    // (a program by full path and its options) starts the broker instead,
    // the broker's full path and arguments following its own.
    CrestpeerProcess(const pelmora::test::TempDir& dir, const std::string& name, uint16_t port = 0,
                     std::vector<std::string> options = {}, std::vector<std::string> wrapper = {})
        : m_dir(dir.path().string()), m_name(name), m_options(std::move(options)), m_wrapper(std::move(wrapper)) {
        // The broker listens with address reuse on a port the test keeps,
        // so a restart finds it free, whatever else runs meanwhile.
        if (port == 0) port = m_held.port();
        Start(port);
    }
    void Start(uint16_t wanted) {
        std::vector<std::string> args = {"--port", std::to_string(wanted)};
        args.insert(args.end(), m_options.begin(), m_options.end());
        std::string program = "crestpeer";
        if (!m_wrapper.empty()) {
            std::vector<std::string> wrapped(m_wrapper.begin() + 1, m_wrapper.end());
            wrapped.push_back((plat::ProgramDir() / "crestpeer").string());
            wrapped.insert(wrapped.end(), args.begin(), args.end());
            args = wrapped;
            program = m_wrapper.front();
        }
        m_process = std::make_unique<ToolProcess>(m_dir + "/" + m_name + ".out", program, args, "control");
        port = m_process->Port("port");
        control = m_process->Port("control");
        auto token = m_process->values.find("token");
        tokenFile = token != m_process->values.end() ? token->second : std::string();
    }
    void Stop() { m_process.reset(); }
    void Restart() {
        const uint16_t old = port;
        Stop();
        Start(old);
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
    // What the broker printed so far.
    std::string Output() const { return m_process != nullptr ? m_process->Output() : std::string(); }
    // The control token the broker wrote for its own user.
    std::string Token() const {
        std::ifstream file(tokenFile);
        std::string token;
        std::getline(file, token);
        return token;
    }
    // One control line and its answer (up to "\n", or ".\n" for a list),
    // after the token.
    std::string Control(const std::string& line) {
        RawSocket s = RawSocket::Connect(control);
        if (!s.IsOpen()) return std::string();
        s.Write("auth " + Token() + "\n" + line + "\n");
        std::string answer;
        for (int i = 0; i < 100; ++i) {
            answer += s.ReadSome(5000);
            if (line == "list" ? answer.size() >= 2 && answer.compare(answer.size() - 2, 2, ".\n") == 0
                               : answer.find('\n') != std::string::npos)
                break;
        }
        return answer;
    }
    bool IsBound(const std::string& id) {
        const std::string list = "\n" + Control("list");
        return list.find("\n" + id + "\n") != std::string::npos;
    }
    uint16_t port = 0;
    uint16_t control = 0;
    std::string tokenFile;

private:
    pelmora::test::HeldPort m_held{pelmora::test::HeldPort::Use::kOurServer};
    std::string m_dir;
    std::string m_name;
    std::vector<std::string> m_options;
    std::vector<std::string> m_wrapper;
    std::unique_ptr<ToolProcess> m_process;

public:
    uint32_t Pid() const { return m_process != nullptr ? m_process->Pid() : 0; }
};

}  // namespace zariktest
