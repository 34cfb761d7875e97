// mesilo_demo: attaches a file writer to the logger "exlauncher" and writes
// log lines to the file named on the command line.
#include <cstdio>
#include <string>

#include "mesilo/mesilo.h"

MESILO_ZXLOGGER(s_log, "exlauncher");

// Each line carries this file's base name and its source line.
static void LogText(const std::string& text) {
    MESILO_ZXLOG(s_log, mesilo::Logger::Level::Error) << text;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <log file> [text]\n", argv[0]);
        return 2;
    }
    namespace Logger = mesilo::Logger;
    Logger::_THandle logger = s_log.Handle();
    Logger::Writer::_THandle file = Logger::Writer::Create(Logger::Writer::kFile);
    if (!Logger::Writer::File::OpenFile(file, argv[1])) {
        std::fprintf(stderr, "cannot open %s (error 0x%x)\n", argv[1], mesilo::GetLastError());
        Logger::Writer::Release(file);
        return 1;
    }
    // The logger keeps the writer alive; the console writer stays quiet.
    Logger::AddWriter(logger, "default", file, true);
    Logger::Writer::Release(file);
    Logger::Writer::_THandle console = Logger::FindWriter(logger, "");
    Logger::SetWriterLevelMask(logger, console, 0);
    Logger::Writer::Release(console);

    LogText(argc > 2 ? argv[2] : "text");
    // Below the logger's threshold (Error): builds nothing, writes nothing.
    MESILO_ZXLOG(s_log, Logger::Level::Info) << "not written";
    Logger::Printf(logger, Logger::Level::Warn, "Main.cpp", __LINE__, "dropped at threshold %d\n",
                   Logger::GetLevel(logger));
    return 0;
}
