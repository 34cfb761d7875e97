// LaunchScript: the game's launcher script (a KL2 document with the top
// element "drovan"), its fetch from the script base, the cipher-text
// decoder and the $(name) variables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovan/xml/KLXmlCursor.h"
#include "klcore/KLSettings.h"

class CKLArgParser;

namespace kl {

inline constexpr size_t kScriptMax = 8192;  // bytes of a fetched or local script

// Decodes cipher text with the key: 16-byte blocks raised to the exponent,
// 15 bytes kept of each, one trailing blank dropped, then base64. The
// decoded bytes go to `out` (at most `capacity` kept); the result counts all.
size_t DecodeCipherText(const uint8_t* data, size_t size, const CipherKey& key, std::string* out,
                        size_t capacity = kScriptMax);

// "%s/%s.dat"-style addresses of the script by environment (service code
// bits 0xF00), lower-cased; false for an unknown environment.
bool ScriptAddresses(std::string_view base, std::string_view gameCode, int serviceCode, std::string* cipherUrl,
                     std::string* plainUrl);

}  // namespace kl

struct CommonItem {
    std::string name;
    std::string version;
    std::string overwrite;
};

struct ScriptButton {
    std::string text;
    int width = 0;
    int height = 0;
};

struct ScriptFont {
    int height = 0, width = 0, escapement = 0, orientation = 0, weight = 0;
    int italic = 0, underline = 0, strikeOut = 0, charset = 0, outPrecision = 0;
    int clipPrecision = 0, quality = 0, pitchAndFamily = 0;
    std::string face;
};

class LaunchScript {
public:
    explicit LaunchScript(CKLArgParser* parser) : parser_(parser) {}

    // Fetches from the script base: cipher text first, then plain XML. Only
    // from allowed hosts. 1 when a script was read.
    int DownloadLaunchScript();
    int DownloadPlainScript();
    int LoadFromMemory(std::string_view text);
    // The two file loaders read a file the user named on the command line
    // (-p, -c): a host path is read as it is (plat::CommandLinePath).
    int LoadFromFile(const std::string& path);
    // Reads a local cipher-text file (at most kScriptMax bytes) and decodes it.
    int LoadCipherFile(const std::string& path);
    int ReadAll();

    // Replaces the first occurrence of each variable (lower case, exact).
    int ExpandVariables(std::string_view text, std::string* out) const;
    int ExpandGameArgument(std::string* out) const { return ExpandVariables(gameArgument_, out); }
    std::string ExpandUpdateBase() const;
    std::string GetInstallUrl(size_t index) const;

    int ReadGameProgram();
    int ReadGameFolder();
    int IsGameInstalled();
    int WriteInstallRegistry();
    int WriteUpdateRegistry();

    std::vector<ScriptButton> ReadButtons();
    int ReadBoxValue();
    int ReadFont(std::string_view kind, ScriptFont* font);
    int ReadFontColor(std::string_view kind);
    // The background picture, fetched and unpacked into the skin folder when
    // missing; none when the script names none or it cannot be fetched.
    std::optional<std::string> FetchBackground();

    // The script folder: script base and game code joined with one "/".
    std::string ScriptFolder() const;

    const std::string& GameName() const { return gameName_; }
    const std::string& Banner() const { return banner_; }
    int UiType() const { return uiType_; }
    int AutoStart() const { return autoStart_; }
    int P2POn() const { return p2pOn_; }
    int CdnLimit() const { return cdnLimit_; }
    int UploadLimit() const { return uploadLimit_; }
    int OnlyCdn() const { return onlyCdn_; }
    const std::string& CommonBase() const { return commonBase_; }
    const std::vector<CommonItem>& CommonItems() const { return commonItems_; }
    const std::string& RegistryRoot() const { return registryRoot_; }
    const std::string& RegistrySubkey() const { return registrySubkey_; }
    const std::string& FolderValueName() const { return folderValue_; }
    const std::string& FileValueName() const { return fileValue_; }
    int InstallType() const { return installType_; }
    const std::vector<std::string>& InstallUrls() const { return installUrls_; }
    const std::string& InstallProgram() const { return installProgram_; }
    int UpdateType() const { return updateType_; }
    const std::string& UpdateSource() const { return updateSource_; }
    const std::string& UpdateBase() const { return updateBase_; }
    const std::string& GameProgram() const { return gameProgram_; }
    const std::string& GameArgument() const { return gameArgument_; }
    const std::string& GameFolder() const { return gameFolder_; }
    bool CommonLocalRefused() const { return commonLocalRefused_; }
    KLXmlCursor& Cursor() { return xml_; }

private:
    void ReadSettings();
    void ReadCommon();
    int WriteRegistry(std::string_view group);

    CKLArgParser* parser_;
    KLXmlCursor xml_;
    std::string gameName_;
    std::string banner_ = "about:blank";
    int uiType_ = 0;
    int autoStart_ = 0;
    int p2pOn_ = 0;
    int cdnLimit_ = -1;
    int uploadLimit_ = -1;
    int onlyCdn_ = 0;
    std::string commonBase_;
    std::vector<CommonItem> commonItems_;
    std::string registryRoot_;
    std::string registrySubkey_;
    std::string folderValue_;
    std::string fileValue_;
    int installType_ = 0;
    std::vector<std::string> installUrls_;
    std::string installProgram_;
    int updateType_ = 0;
    std::string updateSource_;
    std::string updateBase_;
    std::string gameProgram_;
    std::string gameArgument_ = "$(gamestring)";
    std::string gameFolder_;
    bool commonLocalRefused_ = false;
};
