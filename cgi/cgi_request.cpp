// A request for a ".exe" path: find the script along the path, decide which program runs
// it, run it with the CGI environment, and turn its output into a response.
#include "cgi/cgi_request.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "base/files.h"
#include "base/look_order.h"
#include "base/text.h"
#include "base/url.h"
#include "cgi/cgi_environment.h"
#include "cgi/cgi_folders.h"
#include "cgi/cgi_gateway.h"
#include "cgi/cgi_status.h"
#include "cgi/cgi_stop.h"
#include "cgi/executable_cache.h"
#include "cgi/script_interpreters.h"
#include "log/logs.h"
#include "model/connection.h"
#include "model/request_record.h"
#include "model/settings.h"
#include "platform/file.h"
#include "platform/process.h"
#include "static/file_response.h"

namespace torvid {

namespace {

// The error log gets at most this much of a failed run's error text: enough to see why,
// without letting one program's standard error flood the log.
constexpr std::size_t kLoggedErrorTextLimit = 4096;

// One request's way through the gateway. ScriptFile is the file the request path found;
// ScriptPath is what the command line names (another program's name for the gateway
// program).
struct TCgiJob {
  const TCgiClient& Client;
  THTTPData& Request;
  const TCgiLimits& Limits;
  std::string ScriptFile, ScriptPath, Folder, PathInfo, Program, Argument;
  TCgiErrorStream Errors;  // what the program wrote to its standard error
};

std::unique_ptr<TEntityHeader> RunCgiScript(TCgiJob& job) {
  const std::string environment = BuildCgiEnvironment(
      job.Client.RemoteHost, job.Client.RemoteAddr, job.Request, job.PathInfo, job.ScriptFile);
  const std::string scriptPart = QuoteIfSpaced(job.ScriptPath);
  std::string programPart = QuoteIfSpaced(job.Program);
  // The interpreter's own argument from the "#!" line goes before the script, as the
  // system itself would place it.
  // (Appended in two steps: GCC 12 at -O3 warns falsely about " " + string.)
  if (!job.Argument.empty()) {
    programPart += ' ';
    programPart += QuoteIfSpaced(job.Argument);
  }
  const TEntityHeader& body = job.Request.RequestEntity;
  return RunCgiProcess(programPart, scriptPart, job.Folder, job.Request.IndexQuery, environment,
                       TCgiInput(body.Body, body.BodyFile.get()), job.Client.Thread,
                       job.Request.ErrorText, job.Errors, job.Limits);
}

// A ".exe" script is a program itself, except the gateway program, which is the one of that
// name on the system's search path, run in the server's own folder.
std::unique_ptr<TEntityHeader> RunProgramScript(TCgiJob& job) {
  if (RightChars(job.ScriptPath, 10) == GatewayProgramName) {
    job.Program = GatewayProgramName;
    job.ScriptPath = GatewayProgramName;
    job.Folder = platform::CurrentFolder();
  } else {
    job.Program = job.ScriptPath;
  }
  return RunCgiScript(job);
}

// A script whose extension the operator's setting gives a program for.
std::unique_ptr<TEntityHeader> RunInterpretedScript(TCgiJob& job) {
  job.Argument.clear();
  if (platform::FileExists(job.Program)) return RunCgiScript(job);
  job.Request.ErrorText = "the program " + job.Program + " that " + kCgiInterpretersVariable +
                          " names for the script could not be started: " +
                          SystemErrorText(platform::LastSystemError());
  return nullptr;
}

// Any other script runs under the program the system finds for it (the "#!" line, the
// shell's association) or the operator's setting names for its extension, in the order
// the platform gives them; without either, as a program itself.
std::unique_ptr<TEntityHeader> RunAssociatedScript(TCgiJob& job) {
  if (!platform::kScriptProgramBeforeInterpreters && InterpreterFor(job.ScriptPath, job.Program))
    return RunInterpretedScript(job);
  const std::int32_t code =
      FindScriptExecutable(job.ScriptPath, job.Folder, job.Program, job.Argument);
  if (code > 32) {
    if (platform::FileExists(job.Program)) return RunCgiScript(job);
    job.Request.ErrorText = "the program " + job.Program +
                            " that the script's \"#!\" line names could not be started: " +
                            SystemErrorText(platform::LastSystemError());
    return nullptr;
  }
  if (code == platform::kNoScriptProgram) {
    if (InterpreterFor(job.ScriptPath, job.Program)) return RunInterpretedScript(job);
    job.Program = job.ScriptPath;
    job.Argument.clear();
    return RunCgiScript(job);
  }
  job.Request.ErrorText =
      "the program that the script's \"#!\" line names was not found: " + SystemErrorText(code);
  return nullptr;
}

std::unique_ptr<TEntityHeader> ChooseCgiProgram(TCgiJob& job) {
  std::string name, extension;
  SplitPath(job.ScriptPath, job.Folder, name, extension);
  if (UpperCaseAscii(extension) == ".EXE") return RunProgramScript(job);
  return RunAssociatedScript(job);
}

TEntityHeader& ResponseEntityOf(THTTPData& request) {
  if (!request.ResponseEntity) request.ResponseEntity.emplace();
  return *request.ResponseEntity;
}

// A CGI program's cookies belong to its answer whatever form the answer takes: they are
// carried into the response also when the answer is a redirect or a local file.
void CarryCookies(const TEntityHeader& entity, THTTPData& request) {
  if (!entity.SetCookie.empty()) ResponseEntityOf(request).SetCookie += entity.SetCookie;
}

// The program's other fields describe a redirect to another site as well; the answer to a
// local redirect is the local resource's own, and carries only the cookies.
void CarryPassedFields(const TEntityHeader& entity, THTTPData& request) {
  if (!entity.PassedFields.empty())
    ResponseEntityOf(request).PassedFields += entity.PassedFields;
}

// Each line the program wrote to its standard error becomes a record of its own that names
// the script, whether the run answered or not (a CR before the LF is no part of the line);
// one more record counts what was dropped after the kept bytes.
void LogStandardError(const TCgiJob& job) {
  const std::string prefix = "CGI " + job.ScriptFile + ": ";
  std::string_view rest = job.Errors.Text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    WriteErrorLog(prefix + std::string(line));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (job.Errors.Dropped > 0)
    WriteErrorLog(prefix + "standard error beyond its first " + IntToText(kCgiErrorKept) +
                  " bytes dropped: " + IntToText(job.Errors.Dropped) + " bytes more");
}

void LogFailure(const TCgiClient& client, const THTTPData& request) {
  std::string text = request.ErrorText;
  if (text.size() > kLoggedErrorTextLimit) {
    const std::size_t total = text.size();
    text.resize(kLoggedErrorTextLimit);
    text += " ... (" + IntToText(static_cast<std::int64_t>(total)) + " bytes in all)";
  }
  // WriteErrorLog writes control bytes as \xHH, so neither the path nor the program's
  // text can forge a line.
  WriteErrorLog("CGI " + request.Path + " for " + client.RemoteHost + ": " + text);
}

THttpResponse Failed(const std::string& why, THTTPData& request, const TCgiClient& client) {
  request.ErrorText = "Internal Server Error: " + why;
  LogFailure(client, request);
  return THttpResponseErrorCode{500};
}

bool IsFileInsideRoot(const std::string& path) {
  return InsideDocumentRoot(path) && platform::FileAttributes(path) == platform::kAttributeNormal;
}

// The URL path a local redirect names, decoded as the intake decodes a request's; what
// follows "?", ";" or "#" is no part of it (a file takes no query). False with the reason
// when the text is no URL path.
bool LocalRedirectPath(const std::string& location, std::string& path, std::string& why) {
  if (location.empty() || location[0] != '/') {
    why = "the Location \"" + location +
          "\" is neither an absolute URL (with \"://\"), a file under the document root, nor a "
          "URL path starting with \"/\"";
    return false;
  }
  path = location.substr(0, location.find_first_of("?;#"));
  if (!DecodeUrlPath(path) || std::any_of(path.begin(), path.end(), [](char c) {
        return IsControl(static_cast<unsigned char>(c));
      })) {
    why = "the Location \"" + location + "\" is not a valid URL path";
    return false;
  }
  return true;
}

// A Location without "://": a local file path when it names a file under the root, else a
// URL path of this site, answered as a GET of it would be.
THttpResponse AnswerLocalRedirect(const TEntityHeader& entity, THTTPData& request,
                                  const TCgiClient& client, const TLocalPathAnswer& answerLocal) {
  const std::string& location = entity.Location;
  if (IsFileInsideRoot(location)) {
    // A file of a CGI folder is a program: its bytes are never an answer.
    if (InCgiFolder(location.substr(Settings.DocumentRoot.size())))
      return Failed("the Location \"" + location +
                        "\" names a file in a CGI folder, which is never sent as it is",
                    request, client);
    // The program may have changed the file: only a look after its run answers.
    request.LookTicket = TakeLookTicket();
    THttpResponse response = MakeFileResponse(location, client.RemoteHost, request);
    CarryCookies(entity, request);
    return response;
  }
  std::string path, why;
  if (!LocalRedirectPath(location, path, why)) return Failed(why, request, client);
  std::optional<THttpResponse> response = answerLocal ? answerLocal(path) : std::nullopt;
  if (!response)
    return Failed("the Location \"" + location +
                      "\" names a program; a local redirect is answered only with a file or a "
                      "folder, never by running a program",
                  request, client);
  CarryCookies(entity, request);
  return std::move(*response);
}

// A Location written with Status 201 (created) or a redirection (300-399) goes to the
// client as the program wrote it, relative or not (RFC 9110 allows both): the answer a
// form's script gives after a post ("Status: 302 Found" and "Location: done.php").
bool SendsLocationAsWritten(std::int32_t statusCode) {
  return statusCode == 201 || (statusCode >= 300 && statusCode <= 399);
}

THttpResponse MakeCgiResponse(std::unique_ptr<TEntityHeader> entity, THTTPData& request,
                              const TCgiClient& client, const TLocalPathAnswer& answerLocal) {
  if (!entity) {
    if (request.ErrorText.empty())
      request.ErrorText = "CGI script " + request.Path + " returned nothing";
    else
      request.ErrorText = "Internal Server Error: " + request.ErrorText;
    LogFailure(client, request);
    return THttpResponseErrorCode{500};
  }
  // The program's Status code; 0 without one.
  std::int32_t code = 0;
  std::string_view reason;
  if (!entity->Status.empty() && !ParseCgiStatus(entity->Status, code, reason))
    return Failed("the Status \"" + entity->Status +
                      "\" is not a code from 100 to 599, alone or followed by a blank and a reason",
                  request, client);
  if (entity->Location.empty()) return THttpResponseDataEntity{std::move(entity)};
  if (!IsAbsoluteUrl(entity->Location)) {
    if (!SendsLocationAsWritten(code))
      return AnswerLocalRedirect(*entity, request, client, answerLocal);
    // The program's own answer: its status line, its Location, cookies and fields.
    if (!request.ResponseHeader) request.ResponseHeader.emplace();
    request.ResponseHeader->Location = entity->Location;
    return THttpResponseDataEntity{std::move(entity)};
  }
  THttpResponse response = RedirectTo(entity->Location, request);
  CarryCookies(*entity, request);
  CarryPassedFields(*entity, request);
  return response;
}

// Most requests name the script itself, with no path info after it: one look at the whole
// path settles that, since a file there means that every segment before it is a folder.
// A "." segment is left to the walk: some systems drop it from a path before they look,
// so the walk may find a file before it.
bool NamesAFile(const std::string& path, const std::string& rest) {
  const std::string separator(1, platform::kPathSeparator);
  if ((separator + rest + separator).find(separator + "." + separator) != std::string::npos)
    return false;
  const std::int32_t attributes = platform::FileAttributes(path);
  return attributes != -1 && attributes != platform::kAttributeDirectory;
}

}  // namespace

bool LocateScript(const std::string& fullPath, std::string& scriptPath, std::string& pathInfo) {
  // Both made absolute, so that the script still names the same file from the child's
  // folder (a relative document root would not).
  const std::string root = platform::AbsolutePath(Settings.DocumentRoot);
  const std::string full = platform::AbsolutePath(fullPath);
  const bool below = full.size() > root.size() && platform::PathHasPrefix(full, root) &&
                     IsPathSeparator(full[root.size()]);
  std::string rest = below ? full.substr(root.size() + 1) : std::string();
  if (below) {
    scriptPath = root + platform::kPathSeparator + rest;
    if (NamesAFile(scriptPath, rest)) {
      pathInfo.clear();
      return true;
    }
  }
  if (platform::FileAttributes(root + platform::kPathSeparator) != platform::kAttributeDirectory)
    return false;
  if (!below) {
    platform::SetLastSystemError(platform::FileNotFoundCode());
    return false;
  }
  scriptPath = root;
  for (;;) {
    std::string segment;
    SplitAt(rest, segment, platform::kPathSeparator);
    scriptPath += platform::kPathSeparator + segment;
    const std::int32_t attributes = platform::FileAttributes(scriptPath);
    if (attributes == -1) return false;
    if (attributes != platform::kAttributeDirectory) break;
    if (rest.empty()) {
      // A folder is no script.
      platform::SetLastSystemError(platform::IsAFolderCode());
      return false;
    }
  }
  pathInfo = rest;
  return true;
}

THttpResponse RunCgiRequestFor(const TCgiClient& client, THTTPData& request,
                               const std::string& fullPath, const TLocalPathAnswer& answerLocal,
                               const TNoScriptAnswer& noScript, const TCgiLimits& limits) {
  // The orderly stop waits for this answer to go out.
  request.AnswerHold = HoldCgiAnswer();
  TCgiJob job{client, request, limits, {}, {}, {}, {}, {}, {}, {}};
  if (!LocateScript(fullPath, job.ScriptPath, job.PathInfo)) {
    if (noScript) return noScript();
    request.ErrorText = SystemErrorText(platform::LastSystemError());
    return MakeCgiResponse(nullptr, request, client, answerLocal);
  }
  job.ScriptFile = job.ScriptPath;
  std::unique_ptr<TEntityHeader> entity = ChooseCgiProgram(job);
  THttpResponse response = MakeCgiResponse(std::move(entity), request, client, answerLocal);
  LogStandardError(job);
  return response;
}

THttpResponse RunCgiRequest(TConnection& connection, THTTPData& request,
                            const std::string& fullPath, const TLocalPathAnswer& answerLocal,
                            const TNoScriptAnswer& noScript) {
  const TCgiClient client{connection.RemoteHost, connection.RemoteAddr, connection.ServingThread};
  return RunCgiRequestFor(client, request, fullPath, answerLocal, noScript);
}

THttpResponse RedirectTo(const std::string& location, THTTPData& request) {
  if (!request.ResponseHeader) request.ResponseHeader.emplace();
  request.ResponseHeader->Location = location;
  return THttpResponseErrorCode{302};
}

bool IsAbsoluteUrl(const std::string& text) { return text.find("://") != std::string::npos; }

std::string QuoteIfSpaced(const std::string& text) {
  if (TrimBlanks(text).find(' ') == std::string::npos) return text;
  return "\"" + text + "\"";
}

}  // namespace torvid
