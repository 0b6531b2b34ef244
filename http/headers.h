// Header records: general, request, response and entity headers of an HTTP message. Each
// field holds one header's value; an empty string means the header is absent. Incoming
// lines are stored by name (ParseHeader); outgoing heads are rendered in a fixed order.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace torvid {

class TCollector;
class TSpooledBody;

// Splits a field line (RFC 9112 section 5), the one rule for a client's lines and a CGI
// program's: the name is the text before the first colon, upper-cased; the value is the
// rest less its leading and trailing blanks and HTABs. A line without a colon gives an
// empty name and value. Whether the name is a token is the caller's to check (IsFieldLine).
void SplitHeaderLine(std::string_view line, std::string& name, std::string& value);

// The storage a field keeps when its record is cleared for the next message: enough for
// the values of common requests and answers, so that a larger one is given back.
constexpr std::size_t kKeptFieldRoom = 1024;

// Appends name, ": ", value and CR LF when value is not empty.
void AppendHeaderLine(std::string& text, std::string_view value, std::string_view name);

struct TGeneralHeader {
  std::string CacheControl, Connection, Date, Pragma, TransferEncoding, Upgrade, Via;
  // Stores value in the field named name (upper case, matched exactly); false when none is.
  bool ParseHeader(std::string_view name, std::string_view value);
  std::string Render() const;
  void RenderInto(std::string& text) const;  // appends what Render gives
  // Empties every field, keeping small fields' storage (kKeptFieldRoom).
  void Clear();
  bool operator==(const TGeneralHeader&) const = default;
};

struct TRequestHeader {
  std::string Accept, AcceptCharset, AcceptEncoding, AcceptLanguage, Authorization, From, Host,
      IfModifiedSince, IfMatch, IfNoneMatch, IfRange, IfUnmodifiedSince, MaxForwards,
      ProxyAuthorization, Range, Referer, UserAgent, Cookie;
  bool ParseHeader(std::string_view name, std::string_view value);  // as TGeneralHeader's
  void Clear();  // as TGeneralHeader's
  bool operator==(const TRequestHeader&) const = default;
};

struct TResponseHeader {
  std::string Age, Location, ProxyAuthenticate, Public, RetryAfter, Server, Vary, Warning,
      WWWAuthenticate;
  std::string Render() const;
  void RenderInto(std::string& text) const;  // appends what Render gives
  void Clear();  // as TGeneralHeader's
  bool operator==(const TResponseHeader&) const = default;
};

struct TEntityHeader {
  std::string Allow, ContentBase, ContentEncoding, ContentLanguage, ContentLength,
      ContentLocation, ContentMD5, ContentRange, ContentType, ETag, Expires, LastModified,
      AcceptRanges, ContentDisposition;
  // The body when the server received it (a request's, or a CGI program's output).
  std::string Body;
  // The body when it was too large to hold in memory (Body is empty then): a request's
  // body on its way to a program, or a program's output on its way to the client.
  std::shared_ptr<TSpooledBody> BodyFile;
  // The body when the plug-in module produced it; the module's memory, never freed here.
  const char* BodyBuffer = nullptr;
  std::int32_t BodyLength = 0;
  // Raw header text appended after the last rendered entity line, exactly as stored.
  std::string SetCookie;
  // From CGI output: the Status line's value and the Location line's value.
  std::string Status, Location;
  // From CGI output: the head lines that no field of the server's takes, ready-made
  // ("Name: value" and CR LF each, in the program's order), to go out after the server's
  // own fields. Render leaves them out.
  std::string PassedFields;

  bool ParseHeader(std::string_view name, std::string_view value);  // as TGeneralHeader's
  std::string Render() const;
  void RenderInto(std::string& text) const;  // appends what Render gives
  // The bytes of the body the server holds, in memory or in its file.
  std::int64_t HeldBodySize() const;
  // Takes the body over from a completed collector: exactly its BodyLength bytes.
  void LoadBody(TCollector& collector);
  // Back to an entity without fields or body, keeping small fields' storage (a body's as
  // well: kKeptFieldRoom).
  void Clear();
  bool operator==(const TEntityHeader&) const = default;
};

// Stores a request's head line as SplitHeaderLine and ParseHeader on each record would,
// copying nothing but the value stored: in the one record that has a field of its name (no
// name is a field of two records), the line split once, for every header line of every
// request. False when none has.
bool ParseRequestHeaderLine(std::string_view line, TGeneralHeader& general, TRequestHeader& request,
                            TEntityHeader& entity);
// The same for a line already split: its name as the client wrote it, its value without
// the blanks around it.
bool StoreRequestField(std::string_view name, std::string_view value, TGeneralHeader& general,
                       TRequestHeader& request, TEntityHeader& entity);

}  // namespace torvid
