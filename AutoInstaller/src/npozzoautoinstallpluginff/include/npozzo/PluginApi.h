// PluginApi: what the browser and the plug-in npozzoautoinstallpluginff
// exchange, as the plug-in library and tools/plugin_host both see it.
//
// The browser loads the library and calls NP_GetEntryPoints (the plug-in's
// function table), NP_Initialize (the browser's table) and, at the end,
// NP_Shutdown. For each embedded plug-in it calls the table's entries; page
// script reaches the plug-in through the scriptable peer that the get-value
// entry hands out for variable 10, an IAutoInstallControl.
//
// Object interfaces are reference counted with QueryInterface, AddRef and
// Release first, as the browser's component model has them; results are
// 32-bit codes (0 success).
#pragma once

#include <cstddef>
#include <cstdint>

namespace npozzo {

using NPError = int16_t;
inline constexpr NPError kNoError = 0;
inline constexpr NPError kInvalidInstance = 2;
inline constexpr NPError kInvalidFunctionTable = 3;
inline constexpr NPError kOutOfMemory = 5;
inline constexpr NPError kIncompatibleVersion = 8;

// Get-value variables of the plug-in.
inline constexpr int kVarScriptableInstance = 10;
inline constexpr int kVarScriptableIid = 11;
// Get-value variable of the browser: its service manager.
inline constexpr int kVarServiceManager = 10;

// Result codes.
inline constexpr uint32_t kOk = 0;
inline constexpr uint32_t kNotImplemented = 0x80004001;
inline constexpr uint32_t kNoInterface = 0x80004002;
inline constexpr uint32_t kNullPointer = 0x80004003;
inline constexpr uint32_t kUnexpected = 0x8000FFFF;
inline constexpr uint32_t kInvalidArg = 0x80070057;

struct Guid {
    uint32_t d1;
    uint16_t d2, d3;
    uint8_t d4[8];
    bool operator==(const Guid&) const = default;
};

inline constexpr Guid kISupportsIid{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr Guid kIAutoInstallControlIid{
    0x4407B8C4, 0x2DA9, 0x4101, {0xBC, 0xFC, 0x75, 0x24, 0x4A, 0x18, 0xBF, 0x6D}};
inline constexpr Guid kIClassInfoIid{0x986C11D0, 0xF340, 0x11D4, {0x90, 0x75, 0x00, 0x10, 0xA4, 0xE7, 0x3D, 0x9A}};
inline constexpr Guid kIServiceManagerIid{
    0x8BB35ED9, 0xE332, 0x462D, {0x91, 0x55, 0x4A, 0x00, 0x2A, 0xB5, 0xC9, 0x58}};
inline constexpr Guid kIMemoryIid{0x59E7E77A, 0x38E4, 0x11D4, {0x8C, 0xF5, 0x00, 0x60, 0xB0, 0xFC, 0x14, 0xA3}};
inline constexpr char kMemoryContractId[] = "@mozilla.org/xpcom/memory-service;1";

class ISupports {
public:
    virtual uint32_t QueryInterface(const Guid& iid, void** out) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    ~ISupports() = default;
};

class IServiceManager : public ISupports {
public:
    virtual uint32_t GetService(const Guid& cid, const Guid& iid, void** out) = 0;
    virtual uint32_t GetServiceByContractID(const char* contractId, const Guid& iid, void** out) = 0;
};

class IMemory : public ISupports {
public:
    virtual void* Alloc(size_t size) = 0;
    virtual void* Realloc(void* block, size_t size) = 0;
    virtual void Free(void* block) = 0;
};

class IClassInfo : public ISupports {
public:
    virtual uint32_t GetInterfaces(uint32_t* count, Guid*** array) = 0;
    virtual uint32_t GetHelperForLanguage(uint32_t language, ISupports** out) = 0;
    virtual uint32_t GetContractID(char** out) = 0;
    virtual uint32_t GetClassDescription(char** out) = 0;
    virtual uint32_t GetClassID(Guid** out) = 0;
    virtual uint32_t GetImplementationLanguage(uint32_t* out) = 0;
    virtual uint32_t GetFlags(uint32_t* out) = 0;
    virtual uint32_t GetClassIDNoAlloc(Guid* out) = 0;
};
inline constexpr uint32_t kLanguageNative = 1;
inline constexpr uint32_t kClassFlags = 24;  // plug-in object and DOM object

// The scriptable interface, operations in this order after the three above.
// Texts are UTF-8; an out text is allocated through the browser's memory
// service and freed by the caller.
class IAutoInstallControl : public ISupports {
public:
    virtual uint32_t Reserved(int32_t value) = 0;
    virtual uint32_t SetInstallArgument(const char* argument) = 0;
    virtual uint32_t IsPluginAvailable(int16_t* out) = 0;
    virtual uint32_t CheckInstallIdentifier(const char* identifier, int16_t* out) = 0;
    virtual uint32_t QueryFileVersion(const char* path, char** out) = 0;
    virtual uint32_t FileNeedsUpdate(const char* path, const char* version, int16_t* out) = 0;
    virtual uint32_t LaunchSetup(int16_t* out) = 0;
    virtual uint32_t LaunchSetupAndWait(int16_t* out) = 0;
    virtual uint32_t GetInstallStatus(int16_t* out) = 0;
    virtual uint32_t GetInstallOption(int32_t* out) = 0;
    virtual uint32_t SetInstallOption(int32_t value) = 0;
};

// --- the function tables ------------------------------------------------
struct NPP_t {
    void* pdata;  // the plug-in's
    void* ndata;  // the browser's
};
using NPP = NPP_t*;

struct NPWindow {
    void* window;
    int32_t x, y;
    uint32_t width, height;
};

struct NPSavedData;
struct NPStream;

struct NPPluginFuncs {
    uint16_t size;
    uint16_t version;
    NPError (*newp)(const char* mimeType, NPP instance, uint16_t mode, int16_t argc, char** argn, char** argv,
                    NPSavedData* saved);
    NPError (*destroy)(NPP instance, NPSavedData** save);
    NPError (*setwindow)(NPP instance, NPWindow* window);
    NPError (*newstream)(NPP instance, const char* type, NPStream* stream, bool seekable, uint16_t* stype);
    NPError (*destroystream)(NPP instance, NPStream* stream, int16_t reason);
    void (*asfile)(NPP instance, NPStream* stream, const char* fname);
    int32_t (*writeready)(NPP instance, NPStream* stream);
    int32_t (*write)(NPP instance, NPStream* stream, int32_t offset, int32_t len, void* buffer);
    void (*print)(NPP instance, void* platformPrint);
    int16_t (*event)(NPP instance, void* event);
    void (*urlnotify)(NPP instance, const char* url, int16_t reason, void* notifyData);
    void* javaClass;
    NPError (*getvalue)(NPP instance, int variable, void* value);
    NPError (*setvalue)(NPP instance, int variable, void* value);
};
inline constexpr uint16_t kPluginTableVersion = 13;

// The browser's table: the first 21 entries, in their order (88 bytes on
// the 32-bit Windows build, the least a browser gives).
struct NPNetscapeFuncs {
    uint16_t size;
    uint16_t version;
    void* geturl;
    void* posturl;
    void* requestread;
    void* newstream;
    void* write;
    void* destroystream;
    void* status;
    void* uagent;
    void* (*memalloc)(uint32_t size);
    void (*memfree)(void* block);
    void* memflush;
    void* reloadplugins;
    void* getJavaEnv;
    void* getJavaPeer;
    void* geturlnotify;
    void* posturlnotify;
    NPError (*getvalue)(NPP instance, int variable, void* value);
    void* setvalue;
    void* invalidaterect;
    void* invalidateregion;
    void* forceredraw;
};
inline constexpr uint16_t kMinBrowserTableSize = 88;

// Library exports.
using NP_GetEntryPointsFn = NPError (*)(NPPluginFuncs* functions);
using NP_InitializeFn = NPError (*)(NPNetscapeFuncs* browser);
using NP_ShutdownFn = NPError (*)();
using NP_GetMIMEDescriptionFn = const char* (*)();

inline constexpr char kMimeType[] = "application/ozzoautoinstallpluginff";
inline constexpr char kPluginName[] = "ozzo Auto Install Plugin for Mozilla";

// Hidden-window messages from ozzoSetup.
inline constexpr uint32_t kMsgStatus = 1026;
inline constexpr uint32_t kMsgDone = 1027;

}  // namespace npozzo
