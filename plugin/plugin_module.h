// The plug-in module's entry points: loaded at start-up, null when missing. The module is
// called from many connection threads at once, without a lock.
#pragma once
#include <string>

#include "platform/module.h"

namespace torvid {

extern "C" {
using InitAfxProc = int(TORVID_MODULE_CALL*)(const char* workFolder);
using ReSetUrlProc = int(TORVID_MODULE_CALL*)(char* path, char* samePath, int length);
using DllExeProc = int(TORVID_MODULE_CALL*)(
    const char* serverName, const char* method, const char* query, const char* body,
    int bodyLength, char* contentType, const char* referer, const char* remoteAddr,
    const char* userAgent, const char* userName, char* attachmentName,
    const char* authorization, char* extra, int extraSize, char* headerText,
    int headerTextSize, char** responseBody, int* responseBodyLength);
using FreeVcMemProc = void(TORVID_MODULE_CALL*)(void* block);
}

struct TPluginEntryPoints {
  InitAfxProc InitAfx = nullptr;
  ReSetUrlProc ReSetUrl = nullptr;
  DllExeProc DllExe = nullptr;
  FreeVcMemProc FreeVcMem = nullptr;
};
extern TPluginEntryPoints Plugin;

// The module's base name; the platform layer turns it into its file name.
constexpr const char* kPluginModuleName = "qelcgi";

// Start-up step 1: loads the module (before the change of folder). False when absent.
bool LoadPluginModule();
// Start-up step 4: looks up the entry points and calls InitAfx once (workFolder or null).
void InitPluginModule(const char* workFolder);

// Offers a request path to the module's ReSetUrl (when present) on a writable copy and
// keeps as many leading bytes as its result says, clamped to 0..length. A module that
// throws leaves the path as it was.
void RewritePluginPath(std::string& path);
// Whether the module rewrites paths (RewritePluginPath runs its code).
bool PluginRewritesPaths();

// Hands a body block back to the module's FreeVcMem (when present); null is allowed.
void ReleasePluginBody(const char* block);

}  // namespace torvid
