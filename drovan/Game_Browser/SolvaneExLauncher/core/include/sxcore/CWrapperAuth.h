// CWrapperAuth: signs the user in with the game string of a launch and asks
// for a fresh game string before the game starts, through one of two client
// sign-in libraries loaded at run time: PelAuthForClient for the portal's
// game strings, QuarnAuthForClient for arguments that begin with "P=&".
//
// Both libraries are loaded by full path from the program's folder (on
// Windows they were looked for in the current folder, so a file dropped
// there could be loaded); tests point the wrapper at a folder of stand-ins.
//
// Threads: no lock; the manager never runs two launches at once and waits
// for the launch thread before tearing down.
#pragma once

#include <filesystem>
#include <string>

class CxDocument;
namespace plat {
class Module;
}

class CWrapperAuth {
public:
    static constexpr int kActivated = 1;
    static constexpr int kErrPelNotLoaded = -1002;
    static constexpr int kErrQuarnNotLoaded = -1003;
    static constexpr int kErrPelExport = -1102;
    static constexpr int kErrQuarnExport = -1103;
    static constexpr int kErrNotActivated = -1044;
    // Size of the game-string buffers handed to the libraries.
    static constexpr int kGameStringBuffer = 8192;

    enum Kind { kPel = 0, kQuarn = 1, kNone = 2 };

    static constexpr char kPelLibrary[] = "PelAuthForClient.dll";
    static constexpr char kQuarnLibrary[] = "QuarnAuthForClient.dll";

    // The document gives the user id and the current game's game string
    // (borrowed). folder: where the libraries are; empty: the program's folder.
    explicit CWrapperAuth(const CxDocument* document, std::filesystem::path folder = {});
    ~CWrapperAuth();
    CWrapperAuth(const CWrapperAuth&) = delete;
    CWrapperAuth& operator=(const CWrapperAuth&) = delete;

    // Unloads a previous library, then loads and signs in: PelAuthInitGameString,
    // PelAuthForClientGameString, PelForceAuthRefresh(user), PelAuthRefresh(user)
    // in that order (the first missing export ends it with kErrPelExport);
    // for "P=&" (any case) PubAuthInit(gameString, "ExLauncher").
    // kActivated, kErrPelNotLoaded, kErrQuarnNotLoaded, kErrPelExport, kErrQuarnExport.
    int ActivateAuthModule(const char* gameString);
    // The refreshed game string (empty on failure). For PelAuthForClient the
    // library is unloaded afterwards, so one launch asks only once.
    // kActivated, kErrPelExport, kErrQuarnExport, kErrNotActivated.
    int GetLatestGameString(std::string* out);
    // Stops the login refresh (PelAuthStopRefresh when exported) and unloads
    // the library; the kind stays.
    void FreeLibrary();

    int GetKind() const { return kind_; }
    bool Loaded() const { return library_ != nullptr; }

private:
    bool Load(const char* name, const char* what);

    const CxDocument* document_;
    std::filesystem::path folder_;
    plat::Module* library_ = nullptr;
    int kind_ = kNone;
};
