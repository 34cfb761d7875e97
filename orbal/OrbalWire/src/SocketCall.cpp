#include "SocketCall.h"

#include "plat/host.h"

namespace OrbalWire::Impl::SocketCall {

namespace {

void Report(int* outcome, int value) {
    if (outcome != nullptr) *outcome = value;
}

// Reads the outcome of a finished non-blocking connect.
int Finish(int& socket, int* outcome) {
    SetBlocking(socket, true);
    int error = 0;
    if (plat::SocketGetOption(socket, plat::SockOption::kError, &error) != 0 || error != 0) {
        if (error != 0) plat::SetLastError(static_cast<uint32_t>(error));
        Report(outcome, kFailed);
        return -1;
    }
    Report(outcome, kConnected);
    return 0;
}

int PlainConnect(int& socket, const plat::SockAddrIn& address, int* outcome) {
    const int result = plat::SocketConnect(socket, address);
    Report(outcome, result == 0 ? kConnected : kFailed);
    return result;
}

// Starts the connect and waits for the socket's answer or the interrupter.
int WaitedConnect(int& socket, const plat::SockAddrIn& address, int timeoutMs, int interrupter, int* outcome) {
    int started = kFailed;
    if (StartConnect(socket, address, &started) == 0) {
        Report(outcome, kConnected);
        return 0;
    }
    if (started != kPending) {
        Report(outcome, kFailed);
        return -1;
    }
    plat::PollItem items[2] = {{socket, plat::kPollOut}, {interrupter, plat::kPollIn}};
    const int ready = plat::SocketPoll(items, interrupter != -1 ? 2 : 1, timeoutMs > 0 ? timeoutMs : -1);
    if (ready < 0) {
        Report(outcome, kFailed);
        return -1;
    }
    if (ready == 0) {
        Report(outcome, kTimedOut);
        plat::SetLastError(plat::ioerr::kWsaEtimedout);
        return -1;
    }
    if (items[0].ready != 0) return Finish(socket, outcome);
    Report(outcome, kInterrupted);
    return -1;
}

}  // namespace

bool Create(int& socket, plat::SockType type) {
    if (socket != -1) return false;
    socket = plat::SocketOpen(type);
    return socket != -1;
}

void Close(int& socket) {
    if (socket == -1) return;
    plat::SocketClose(socket);
    socket = -1;
}

void Replace(int& socket, int other) {
    Close(socket);
    socket = other;
}

int Shutdown(int& socket) { return plat::SocketShutdown(socket); }
int Listen(int& socket) { return plat::SocketListen(socket); }
int Bind(int& socket, const plat::SockAddrIn& address) { return plat::SocketBind(socket, address); }
int Connect(int& socket, const plat::SockAddrIn& address) { return plat::SocketConnect(socket, address); }
int Accept(int& socket, plat::SockAddrIn* peer) { return plat::SocketAccept(socket, peer); }
int GetSockName(int& socket, plat::SockAddrIn* address) { return plat::SocketLocalName(socket, address); }
int GetPeerName(int& socket, plat::SockAddrIn* address) { return plat::SocketPeerName(socket, address); }
int SetOption(int& socket, plat::SockOption option, int value) { return plat::SocketSetOption(socket, option, value); }
int GetOption(int& socket, plat::SockOption option, int* value) { return plat::SocketGetOption(socket, option, value); }
bool SetBlocking(int& socket, bool blocking) { return plat::SocketSetBlocking(socket, blocking) == 0; }

int StartConnect(int& socket, const plat::SockAddrIn& address, int* outcome) {
    SetBlocking(socket, false);
    if (plat::SocketConnect(socket, address) == 0) {
        Report(outcome, kConnected);
        SetBlocking(socket, true);
        return 0;
    }
    Report(outcome, plat::GetLastError() == plat::ioerr::kWsaEwouldblock ? kPending : kFailed);
    return -1;
}

int ConnectWithWait(int& socket, const plat::SockAddrIn& address, int timeoutMs, int* outcome) {
    if (timeoutMs <= 0) return PlainConnect(socket, address, outcome);
    return WaitedConnect(socket, address, timeoutMs, -1, outcome);
}

int ConnectWithInterrupter(int& socket, const plat::SockAddrIn& address, int timeoutMs, int interrupter,
                           int* outcome) {
    if (timeoutMs <= 0 && interrupter == -1) return PlainConnect(socket, address, outcome);
    const int result = WaitedConnect(socket, address, timeoutMs, interrupter, outcome);
    SetBlocking(socket, true);
    return result;
}

}  // namespace OrbalWire::Impl::SocketCall
