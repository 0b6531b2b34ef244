#include "http/headers.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "http/collector.h"
#include "http/spooled_body.h"

namespace torvid {

namespace {

// One header field of a record: the name it is parsed by (upper case, exact match) or
// rendered with, and the record member that holds its value.
template <class Record>
struct TField {
  std::string_view Name;  // compared by length first: most names differ there
  std::string Record::*Member;
};

bool SameBytes(std::string_view name, std::string_view upper) { return name == upper; }

// Stores value in the first field whose name matches name. Case-insensitive matching
// comes only from the caller having upper-cased the name when splitting the line, or from
// a line's name being matched without its case (Same: SameIgnoringCase), which is the same
// since every name of the parsed tables is upper case.
template <class Record, std::size_t N, class Same>
bool StoreByName(Record& record, const std::array<TField<Record>, N>& fields, std::string_view name,
                 std::string_view value, Same same) {
  for (const auto& field : fields) {
    if (same(name, field.Name)) {
      (record.*field.Member).assign(value);
      return true;
    }
  }
  return false;
}

// A head line split by the rule of SplitHeaderLine, the name still in the line's case.
struct TLineParts {
  std::string_view Name, Value;
};

TLineParts SplitLine(std::string_view line) {
  const std::size_t colon = line.find(':');
  // A line without a colon names no field.
  if (colon == std::string_view::npos) return {};
  return {line.substr(0, colon), WithoutBlanksAround(line.substr(colon + 1))};
}

// name, ": ", value and CR LF, the text grown once.
void AppendFieldLine(std::string& text, std::string_view name, std::string_view value) {
  const std::size_t at = text.size();
  text.resize(at + name.size() + value.size() + 4);
  char* out = text.data() + at;
  std::memcpy(out, name.data(), name.size());
  out += name.size();
  *out++ = ':';
  *out++ = ' ';
  std::memcpy(out, value.data(), value.size());
  out += value.size();
  *out++ = '\r';
  *out = '\n';
}

// The record's non-empty fields as header lines, in table order. Most fields are empty:
// they cost a look each, and this runs for every answer.
template <class Record, std::size_t N>
void RenderFields(const Record& record, const std::array<TField<Record>, N>& fields, std::string& text) {
  for (const auto& field : fields) {
    const std::string& value = record.*field.Member;
    if (!value.empty()) AppendFieldLine(text, field.Name, value);
  }
}

// Empties each field named, keeping small fields' storage: written out field by field,
// since it runs for every field of every request.
template <class... Texts>
void ClearFields(Texts&... texts) {
  (ClearKeepingRoom(texts, kKeptFieldRoom), ...);
}

template <class Record>
std::string Rendered(const Record& record) {
  std::string text;
  record.RenderInto(text);
  return text;
}

using G = TGeneralHeader;
constexpr std::array<TField<G>, 7> kGeneralParsed{{
    {"CACHE-CONTROL", &G::CacheControl},
    {"CONNECTION", &G::Connection},
    {"DATE", &G::Date},
    {"PRAGMA", &G::Pragma},
    {"TRANSFER-ENCODING", &G::TransferEncoding},
    {"UPGRADE", &G::Upgrade},
    {"VIA", &G::Via},
}};
constexpr std::array<TField<G>, 7> kGeneralRendered{{
    {"Cache-Control", &G::CacheControl},
    {"Connection", &G::Connection},
    {"Date", &G::Date},
    {"Pragma", &G::Pragma},
    {"Transfer-Encoding", &G::TransferEncoding},
    {"Upgrade", &G::Upgrade},
    {"Via", &G::Via},
}};

using Q = TRequestHeader;
constexpr std::array<TField<Q>, 18> kRequestParsed{{
    {"ACCEPT", &Q::Accept},
    {"ACCEPT-CHARSET", &Q::AcceptCharset},
    {"ACCEPT-ENCODING", &Q::AcceptEncoding},
    {"ACCEPT-LANGUAGE", &Q::AcceptLanguage},
    {"AUTHORIZATION", &Q::Authorization},
    {"FROM", &Q::From},
    {"HOST", &Q::Host},
    {"IF-MODIFIED-SINCE", &Q::IfModifiedSince},
    {"IF-MATCH", &Q::IfMatch},
    {"IF-NONE-MATCH", &Q::IfNoneMatch},
    {"IF-RANGE", &Q::IfRange},
    {"IF-UNMODIFIED-SINCE", &Q::IfUnmodifiedSince},
    {"MAX-FORWARDS", &Q::MaxForwards},
    {"PROXY-AUTHORIZATION", &Q::ProxyAuthorization},
    {"RANGE", &Q::Range},
    {"REFERER", &Q::Referer},
    {"USER-AGENT", &Q::UserAgent},
    {"COOKIE", &Q::Cookie},
}};

using R = TResponseHeader;
constexpr std::array<TField<R>, 9> kResponseRendered{{
    {"Age", &R::Age},
    {"Location", &R::Location},
    {"Proxy-Authenticate", &R::ProxyAuthenticate},
    {"Public", &R::Public},
    {"Retry-After", &R::RetryAfter},
    {"Server", &R::Server},
    {"Vary", &R::Vary},
    {"Warning", &R::Warning},
    {"WWW-Authenticate", &R::WWWAuthenticate},
}};

using E = TEntityHeader;
// The last three come from CGI output; they are parsed but never rendered as fields.
constexpr std::array<TField<E>, 17> kEntityParsed{{
    {"ALLOW", &E::Allow},
    {"CONTENT-BASE", &E::ContentBase},
    {"CONTENT-ENCODING", &E::ContentEncoding},
    {"CONTENT-LANGUAGE", &E::ContentLanguage},
    {"CONTENT-LENGTH", &E::ContentLength},
    {"CONTENT-LOCATION", &E::ContentLocation},
    {"CONTENT-MD5", &E::ContentMD5},
    {"CONTENT-RANGE", &E::ContentRange},
    {"CONTENT-TYPE", &E::ContentType},
    {"ETAG", &E::ETag},
    {"EXPIRES", &E::Expires},
    {"LAST-MODIFIED", &E::LastModified},
    {"ACCEPT-RANGES", &E::AcceptRanges},
    {"CONTENT-DISPOSITION", &E::ContentDisposition},
    {"SET-COOKIE", &E::SetCookie},
    {"STATUS", &E::Status},
    {"LOCATION", &E::Location},
}};
constexpr std::array<TField<E>, 14> kEntityRendered{{
    {"Allow", &E::Allow},
    {"Content-Base", &E::ContentBase},
    {"Content-Encoding", &E::ContentEncoding},
    {"Content-Language", &E::ContentLanguage},
    {"Content-Length", &E::ContentLength},
    {"Content-Location", &E::ContentLocation},
    {"Content-MD5", &E::ContentMD5},
    {"Content-Range", &E::ContentRange},
    {"Content-Type", &E::ContentType},
    {"ETag", &E::ETag},
    {"Expires", &E::Expires},
    {"Last-Modified", &E::LastModified},
    {"Accept-Ranges", &E::AcceptRanges},
    {"Content-Disposition", &E::ContentDisposition},
}};

// A request line is stored in the first record whose table names it, so that lookup may
// stop there: that equals storing it in every record only while no name is in two tables.
template <class A, std::size_t N, class B, std::size_t M>
constexpr bool NamesApart(const std::array<TField<A>, N>& a, const std::array<TField<B>, M>& b) {
  for (const auto& x : a)
    for (const auto& y : b)
      if (x.Name == y.Name) return false;
  return true;
}
// Each record's Clear names every field of its table, and the tables every member of their
// records but the entity's others (TEntityHeaderMembers): a member added to a record fails
// these checks until its Clear empties it too.
struct TEntityHeaderMembers {
  std::string Fields[kEntityParsed.size() + 2];  // the parsed ones, Body and PassedFields
  std::shared_ptr<TSpooledBody> BodyFile;
  const char* BodyBuffer;
  std::int32_t BodyLength;
};
static_assert(sizeof(TGeneralHeader) == kGeneralParsed.size() * sizeof(std::string));
static_assert(sizeof(TRequestHeader) == kRequestParsed.size() * sizeof(std::string));
static_assert(sizeof(TResponseHeader) == kResponseRendered.size() * sizeof(std::string));
static_assert(sizeof(TEntityHeader) == sizeof(TEntityHeaderMembers));

static_assert(NamesApart(kGeneralParsed, kRequestParsed) && NamesApart(kGeneralParsed, kEntityParsed) &&
              NamesApart(kRequestParsed, kEntityParsed));

// A field a request's line is stored in: its name and its member in one of the three
// records (the other two members are null).
struct TRequestField {
  std::string_view Name;
  std::string TGeneralHeader::*General = nullptr;
  std::string TRequestHeader::*Request = nullptr;
  std::string TEntityHeader::*Entity = nullptr;
};

// The parsed fields of the three records in one table, shortest names first, so that a
// line's name is compared with the few names of its own length only: this runs for every
// header line of every request. No name is in two records (NamesApart), so the order of
// the names of one length does not matter.
constexpr auto kRequestFields = [] {
  std::array<TRequestField, kGeneralParsed.size() + kRequestParsed.size() + kEntityParsed.size()> all{};
  std::size_t n = 0;
  for (const auto& f : kGeneralParsed) all[n++] = {f.Name, f.Member, nullptr, nullptr};
  for (const auto& f : kRequestParsed) all[n++] = {f.Name, nullptr, f.Member, nullptr};
  for (const auto& f : kEntityParsed) all[n++] = {f.Name, nullptr, nullptr, f.Member};
  std::sort(all.begin(), all.end(),
            [](const TRequestField& a, const TRequestField& b) { return a.Name.size() < b.Name.size(); });
  return all;
}();

constexpr std::size_t kLongestFieldName = kRequestFields.back().Name.size();

// Where the names of each length begin in kRequestFields; those of length L end where
// those of length L + 1 begin.
constexpr auto kFirstOfLength = [] {
  std::array<std::uint8_t, kLongestFieldName + 2> first{};
  for (std::size_t length = 0; length < first.size(); ++length) {
    std::size_t i = 0;
    while (i < kRequestFields.size() && kRequestFields[i].Name.size() < length) ++i;
    first[length] = static_cast<std::uint8_t>(i);
  }
  return first;
}();

}  // namespace

bool StoreRequestField(std::string_view name, std::string_view value, TGeneralHeader& general,
                       TRequestHeader& request, TEntityHeader& entity) {
  if (name.size() > kLongestFieldName) return false;
  for (std::size_t i = kFirstOfLength[name.size()]; i < kFirstOfLength[name.size() + 1]; ++i) {
    const TRequestField& field = kRequestFields[i];
    if (!SameIgnoringCase(name, field.Name)) continue;
    std::string& stored = field.General ? general.*field.General
                          : field.Request ? request.*field.Request
                                          : entity.*field.Entity;
    stored.assign(value);
    return true;
  }
  return false;
}

bool ParseRequestHeaderLine(std::string_view line, TGeneralHeader& general, TRequestHeader& request,
                            TEntityHeader& entity) {
  const TLineParts parts = SplitLine(line);
  return StoreRequestField(parts.Name, parts.Value, general, request, entity);
}

void SplitHeaderLine(std::string_view line, std::string& name, std::string& value) {
  const TLineParts parts = SplitLine(line);
  name = UpperCaseAscii(parts.Name);
  value.assign(parts.Value);
}

void AppendHeaderLine(std::string& text, std::string_view value, std::string_view name) {
  if (!value.empty()) AppendFieldLine(text, name, value);
}

bool TGeneralHeader::ParseHeader(std::string_view name, std::string_view value) {
  return StoreByName(*this, kGeneralParsed, name, value, SameBytes);
}

std::string TGeneralHeader::Render() const { return Rendered(*this); }
void TGeneralHeader::Clear() {
  ClearFields(CacheControl, Connection, Date, Pragma, TransferEncoding, Upgrade, Via);
}
void TGeneralHeader::RenderInto(std::string& text) const { RenderFields(*this, kGeneralRendered, text); }

bool TRequestHeader::ParseHeader(std::string_view name, std::string_view value) {
  return StoreByName(*this, kRequestParsed, name, value, SameBytes);
}

void TRequestHeader::Clear() {
  ClearFields(Accept, AcceptCharset, AcceptEncoding, AcceptLanguage, Authorization, From, Host,
              IfModifiedSince, IfMatch, IfNoneMatch, IfRange, IfUnmodifiedSince, MaxForwards,
              ProxyAuthorization, Range, Referer, UserAgent, Cookie);
}

std::string TResponseHeader::Render() const { return Rendered(*this); }
void TResponseHeader::RenderInto(std::string& text) const { RenderFields(*this, kResponseRendered, text); }
void TResponseHeader::Clear() {
  ClearFields(Age, Location, ProxyAuthenticate, Public, RetryAfter, Server, Vary, Warning,
              WWWAuthenticate);
}

bool TEntityHeader::ParseHeader(std::string_view name, std::string_view value) {
  return StoreByName(*this, kEntityParsed, name, value, SameBytes);
}

std::string TEntityHeader::Render() const { return Rendered(*this); }

void TEntityHeader::RenderInto(std::string& text) const {
  RenderFields(*this, kEntityRendered, text);
  // SetCookie is ready-made header text (lines and line ends included), so it goes out
  // exactly as stored.
  text += SetCookie;
}

std::int64_t TEntityHeader::HeldBodySize() const {
  return BodyFile ? BodyFile->Size() : static_cast<std::int64_t>(Body.size());
}

void TEntityHeader::Clear() {
  ClearFields(Allow, ContentBase, ContentEncoding, ContentLanguage, ContentLength, ContentLocation,
              ContentMD5, ContentRange, ContentType, ETag, Expires, LastModified, AcceptRanges,
              ContentDisposition, SetCookie, Status, Location, Body, PassedFields);
  BodyFile.reset();
  BodyBuffer = nullptr;
  BodyLength = 0;
}

void TEntityHeader::LoadBody(TCollector& collector) {
  BodyLength = collector.BodyLength;
  ContentLength = IntToText(BodyLength);
  // The collector keeps whatever arrived beyond the body; only the announced bytes are
  // copied, and the collector is left as it was for a caller that wants the rest.
  const std::size_t available = collector.Body.size();
  const std::size_t wanted = BodyLength > 0 ? static_cast<std::size_t>(BodyLength) : 0;
  Body.assign(collector.Body, 0, std::min(wanted, available));
}

}  // namespace torvid
