// Sends one window message from another process: "<hwnd> <message> <wParam>
// <result file> [detach|stay] [lParam] [post]". With "detach" it first
// leaves its parent's family (fork, the parent ends), so the receiver sees
// an unrelated sender. With "post" the message is posted, then a WM_NULL is
// sent after it, so that the post has reached the receiver's queue when the
// result is written. The result of the send is written to the result file.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "plat/window.h"

int main(int argc, char** argv) {
    if (argc < 5) return 2;
    if (argc > 5 && std::string(argv[5]) == "detach") {
        const pid_t parent = getpid();
        const pid_t child = fork();
        if (child < 0) return 3;
        if (child > 0) return 0;
        setsid();
        // Sends only once the parent has gone and another process adopted us.
        for (int i = 0; i < 60000 && getppid() == parent; ++i) usleep(1000);
    }
    const auto hwnd = static_cast<plat::Hwnd>(std::strtoul(argv[1], nullptr, 10));
    const auto message = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const auto wParam = static_cast<uintptr_t>(std::strtoull(argv[3], nullptr, 10));
    const auto lParam = argc > 6 ? static_cast<intptr_t>(std::strtoull(argv[6], nullptr, 10)) : intptr_t{0};
    const bool post = argc > 7 && std::string(argv[7]) == "post";
    intptr_t result = -1;
    bool sent = false;
    if (post) {
        // Posts and sends to one window travel in order on one connection.
        sent = plat::PostMessage(hwnd, message, wParam, lParam) &&
               plat::SendMessageTimeout(hwnd, 0, 0, 0, 60000, &result);
    } else {
        sent = plat::SendMessageTimeout(hwnd, message, wParam, lParam, 60000, &result);
    }
    const std::string out = std::string(argv[4]) + ".tmp";
    if (FILE* f = std::fopen(out.c_str(), "w")) {
        std::fprintf(f, "%d %ld\n", sent ? 1 : 0, static_cast<long>(result));
        std::fclose(f);
        std::rename(out.c_str(), argv[4]);
    }
    return 0;
}
