// A stand-in for the ping helper library that "inside:getPing" calls: the
// window text, the host and the port in, a number made of them out.
#include <cstdlib>
#include <cstring>

extern "C" __attribute__((visibility("default"))) int GetPing(const char* window, const char* host,
                                                              const char* port) {
    if (window == nullptr || host == nullptr || port == nullptr || std::strlen(host) == 0) return -5;
    return std::atoi(window) * 1000 + std::atoi(port);
}
