// A program for the restarter tests: appends its process id to the file
// "<its own path>.started" and sleeps (at most 60 s, so none outlives a test).
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

int main() {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    {
        std::ofstream(std::string(self) + ".started", std::ios::app) << ::getpid() << "\n";
    }
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
}
