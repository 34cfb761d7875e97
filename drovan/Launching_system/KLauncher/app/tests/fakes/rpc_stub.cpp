// A library a launcher script calls: each export records its arguments in
// the file named by KLAPP_RPC_LOG.
#include <cstdlib>
#include <fstream>
#include <string>

namespace {
void Log(const std::string& line) {
    if (const char* path = std::getenv("KLAPP_RPC_LOG")) std::ofstream(path, std::ios::app) << line << "\n";
}
}  // namespace

extern "C" __attribute__((visibility("default"))) int Fatal() {
    Log("Fatal");
    return -1;
}
extern "C" __attribute__((visibility("default"))) int Refuse() {
    Log("Refuse");
    return 0;
}
extern "C" __attribute__((visibility("default"))) int Seven(const char* a, const char* b, const char* c,
                                                            const char* d, const char* e, const char* f,
                                                            const char* g) {
    Log(std::string("Seven ") + a + "|" + b + "|" + c + "|" + d + "|" + e + "|" + f + "|" + g);
    return 5;
}
extern "C" __attribute__((visibility("default"))) int Two(const char* a, const char* b) {
    Log(std::string("Two ") + a + "|" + b);
    return 9;
}
