// File responses: a local path under the document root becomes an open handle plus the
// entity headers that describe it. The bytes are sent later by the connection thread.
#include "static/file_response.h"

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string_view>

#include "base/files.h"
#include "base/look_order.h"
#include "base/text.h"
#include "model/request_record.h"
#include "model/settings.h"
#include "http/http_date.h"
#include "log/logs.h"
#include "platform/file.h"
#include "static/file_cache.h"
#include "static/media_types.h"

namespace torvid {

namespace {

constexpr const char* kUnknownContentType = "application/octet-stream";

// True when some component between separators is exactly "..". Most paths hold no ".."
// at all, which one search tells.
bool HasParentComponent(std::string_view path) {
  if (path.find("..") == std::string_view::npos) return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && !IsPathSeparator(path[i])) continue;
    if (path.substr(start, i - start) == "..") return true;
    start = i + 1;
  }
  return false;
}

// The text after the path's last ".", lower-cased; none when a separator or ":" follows it.
std::string ExtensionOf(const std::string& path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos) return std::string();
  for (std::size_t i = dot + 1; i < path.size(); ++i)
    if (IsPathSeparator(path[i]) || path[i] == ':') return std::string();
  return LowerCaseAscii(std::string_view(path).substr(dot + 1));
}

std::string LastComponent(const std::string& path) {
  for (std::size_t i = path.size(); i > 0; --i)
    if (IsPathSeparator(path[i - 1])) return path.substr(i);
  return path;
}

bool IsOneOf(std::string_view ext, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names)
    if (ext == name) return true;
  return false;
}

// A file name as a Content-Disposition parameter: bare when it is a plain token, otherwise
// a quoted string, so that blanks, ";" and non-ASCII names reach the browser intact.
std::string DispositionFileName(const std::string& name) {
  bool plain = !name.empty();
  for (unsigned char c : name)
    if (c == ' ' || c == '\t' || c == ';' || c == '"' || c == '\\' || c >= 0x80) plain = false;
  if (plain) return name;
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string_view MediaTypeFor(const std::string& ext) {
  if (ext == "html" || ext == "htm") return Settings.HtmlContentType;
  const std::string_view type = LookupContentType(ext);
  return type.empty() ? kUnknownContentType : type;
}

THttpResponse OpenFailed(const std::string& path, const std::string& clientAddress, int code) {
  WriteErrorLog("access to " + path + " failed for " + clientAddress +
                ", reason: " + SystemErrorText(code));
  return THttpResponseErrorCode{404};
}

// A body length is 32-bit signed, so a file of 2 GiB or more cannot be described and is
// refused like a file whose size cannot be read.
bool DescribableSize(const platform::FileStamp& stamp) {
  return stamp.size <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
}

FileInfo InfoOf(const platform::FileStamp& stamp) {
  // Whole seconds, rounded down also before 1970.
  const std::int64_t ns = stamp.modifiedNs;
  const std::int64_t seconds = ns / 1000000000 - (ns % 1000000000 < 0 ? 1 : 0);
  return FileInfoOf(stamp.size, seconds);
}

// The whole of an open file as the version its stamp names, read from its first byte:
// none when the file gave more or fewer bytes, or changed while it was read (the handle is
// then back at the first byte, to be sent as usual). opened: the start of a look taken
// before the file was opened, which found this version.
std::shared_ptr<const TCachedFile> ReadWholeVersion(FileHandle handle,
                                                    const platform::FileStamp& stamp,
                                                    TLookTicket opened) {
  auto file = std::make_shared<TCachedFile>();
  file->Stamp = stamp;
  file->LookedAt.store(opened);
  file->Bytes.resize(static_cast<std::size_t>(stamp.size) + 1);
  // One byte more than the size tells a file that has grown.
  const std::int64_t got = platform::ReadFile(handle, file->Bytes.data(), file->Bytes.size());
  platform::FileStamp after;
  if (got != static_cast<std::int64_t>(stamp.size) || !platform::ReadFileStamp(handle, after) ||
      !(after == stamp)) {
    platform::SeekFromStart(handle, 0);
    return nullptr;
  }
  file->Bytes.resize(static_cast<std::size_t>(stamp.size));
  return file;
}

void FillResponseHeaders(const std::string& path, THTTPData& request) {
  const std::string ext = ExtensionOf(path);
  TEntityHeader& entity = request.ResponseEntity.emplace();
  entity.ContentType.assign(MediaTypeFor(ext));
  entity.BodyLength = static_cast<std::int32_t>(request.FileInfo.Size);
  // Pages and texts carry no Last-Modified, so they are never answered with 304.
  if (!IsOneOf(ext, {"html", "htm", "txt", "shtml", "boon"}))
    entity.LastModified = FormatHttpDate(static_cast<std::uint32_t>(request.FileInfo.ModifiedTime));
  // Every file can be asked for in part, so that downloads resume and players can seek.
  entity.AcceptRanges = "bytes";
  if (IsOneOf(ext, {"doc", "ppt", "xls", "pdf", "qel"}))
    entity.ContentDisposition = "attachment; filename=" + DispositionFileName(LastComponent(path));
  if (!request.ResponseGeneral) request.ResponseGeneral.emplace();
  AssignCurrentHttpDate(request.ResponseGeneral->Date);
}

// The bytes of a held file, owned together with the rest of its entry.
THttpResponseDataFileBytes HeldBytes(std::shared_ptr<const TCachedFile> file) {
  const std::string* bytes = &file->Bytes;
  return THttpResponseDataFileBytes{std::shared_ptr<const std::string>(std::move(file), bytes)};
}

}  // namespace

// Names compare as the platform's file system compares them.
bool InsideDocumentRoot(const std::string& path) {
  const std::string& root = Settings.DocumentRoot;
  if (path.size() <= root.size() || !platform::PathHasPrefix(path, root)) return false;
  if (!IsPathSeparator(path[root.size()])) return false;
  // Only the part below the root: a root named through ".." (as the operator gave it) is
  // still the root.
  return !HasParentComponent(std::string_view(path).substr(root.size()));
}

THttpResponse MakeFileResponse(const std::string& path, const std::string& clientAddress,
                               THTTPData& request) {
  if (!InsideDocumentRoot(path)) return THttpResponseErrorCode{403};

  // A file held in memory is answered from there while its stamp is unchanged.
  if (auto file = FindCurrentFile(path, request.LookTicket)) {
    request.FileInfo = InfoOf(file->Stamp);
    FillResponseHeaders(path, request);
    return HeldBytes(std::move(file));
  }

  // A folder counts as a file that cannot be opened: the platform refuses to open it.
  const TLookTicket opened = StartLook();
  platform::FileStamp stamp;
  FileHandle handle = OpenFileHandle(path, kServedFileMode, &stamp);
  if (handle == platform::kInvalidFile)
    return OpenFailed(path, clientAddress, platform::LastSystemError());

  if (!DescribableSize(stamp)) {
    CloseAndInvalidate(handle);
    return THttpResponseErrorCode{404};
  }
  request.FileInfo = InfoOf(stamp);
  FillResponseHeaders(path, request);
  if (WorthCaching(stamp)) {
    if (auto file = ReadWholeVersion(handle, stamp, opened)) {
      CloseAndInvalidate(handle);
      KeepCachedFile(path, file);
      return HeldBytes(std::move(file));
    }
  }
  return THttpResponseDataFileHandle{handle};
}

}  // namespace torvid
