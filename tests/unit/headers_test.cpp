/*
 * Checks how header lines become records and how records become header text again. On the way in,
 * SplitHeaderLine cuts a line into an upper-case name and a trimmed value, and the ParseHeader of
 * a record stores the value if it knows the name. ParseRequestHeaderLine does both for three
 * records in one call and is compared with the separate steps. On the way out, Render writes the
 * filled fields in a fixed order, whatever order they were set in. The body tests feed a
 * TCollector first, set the body length next and call LoadBody last, because LoadBody draws on
 * both.
 */
#include "http/headers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cgi/cgi_process.h"
#include "http/collector.h"
#include "http/field_line.h"

namespace torvid {
namespace {

struct SplitCase {
  std::string Line, Name, Value;
};

TEST(SplitHeaderLine, NameRunsToTheFirstColonValueLosesItsBlanksAndTabs) {
  using namespace std::string_literals;
  const SplitCase cases[] = {
      {"Content-Type: text/html", "CONTENT-TYPE", "text/html"},
      {"cOnNeCtIoN: Keep-Alive", "CONNECTION", "Keep-Alive"},  // the value keeps its case
      {"Host:example.com", "HOST", "example.com"},             // no blank after the colon
      {"Range:bytes=0-9", "RANGE", "bytes=0-9"},
      {"X:1", "X", "1"},
      {"User-Agent:\tua", "USER-AGENT", "ua"},
      {"Content-Length:  42", "CONTENT-LENGTH", "42"},
      {"X-A: a b \t", "X-A", "a b"},                           // blanks inside stay
      {"X-A:\t \t", "X-A", ""},
      {"Location: http://x:80/a", "LOCATION", "http://x:80/a"},  // later colons are the value's
      {"Name : v", "NAME ", "v"},                                // not a token: the caller refuses it
      {"User-Agent: ", "USER-AGENT", ""},
      {"\xb9\xa4x: \xb9\xa4"s, "\xb9\xa4X"s, "\xb9\xa4"s},        // GBK bytes unchanged
      {"No colon", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    // The old text proves that both outputs are overwritten even when the line has no colon;
    // otherwise the name of the previous line could be paired with this one.
    std::string name = "stale", value = "stale";
    SplitHeaderLine(c.Line, name, value);
    EXPECT_EQ(name, c.Name) << c.Line;
    EXPECT_EQ(value, c.Value) << c.Line;
  }
}

// A client's header line and a CGI program's head line are read by the same rule: the
// value a record keeps is the same on both sides, for every way of writing the line.
TEST(SplitHeaderLine, RequestAndCgiOutputShareTheRule) {
  const std::pair<std::string, std::string> cases[] = {
      {"Content-Type: text/x-a", "text/x-a"},
      {"Content-Type:text/x-a", "text/x-a"},
      {"content-type:\ttext/x-a\t", "text/x-a"},
      {"CONTENT-TYPE:   text/x-a  b ", "text/x-a  b"},
      {"Content-Type:", ""},
      {"Content-Types: text/x-a", ""},  // another name
  };
  for (const auto& [line, value] : cases) {
    TGeneralHeader g;
    TRequestHeader q;
    TEntityHeader request;
    // The result is not checked, because the last case is a name that no record takes; the empty
    // ContentType shows that.
    ParseRequestHeaderLine(line, g, q, request);
    EXPECT_EQ(request.ContentType, value) << line;

    TCollector collector;
    TEntityHeader cgi;
    // The first line feed ends the header line and the second forms the empty line that ends the
    // head. CGI output may thus use bare line feeds without carriage returns.
    std::string output = line + "\n\n";
    EXPECT_TRUE(FeedCgiOutput(collector, cgi, output.data(), static_cast<std::int32_t>(output.size())));
    EXPECT_EQ(cgi.ContentType, value) << line;
  }
}

TEST(FieldSyntax, NamesAreTokensAndValuesHoldNoControlByteButTab) {
  using namespace std::string_literals;
  for (const char* name : {"X", "Content-Type", "x-a.b_c~d!#$%&'*+^`|", "0"})
    EXPECT_TRUE(IsToken(name)) << name;
  // The s suffix matters for "A\0": it keeps the zero byte, giving a string of two bytes. As a
  // plain literal it would shrink to "A", which is a valid token.
  for (std::string name : {""s, "A B"s, "A\tB"s, "A:"s, "A\x7f"s, "\xb9\xa4"s, "A\0"s})
    EXPECT_FALSE(IsToken(name)) << name;
  // Each separator is joined to a valid "X", so the separator alone can be the reason for the
  // refusal.
  for (char separator : std::string("()<>@,;:\\\"/[]?={}"))
    EXPECT_FALSE(IsToken("X" + std::string(1, separator))) << separator;

  // Bytes from 0x80 up are allowed in values. A comparison on signed char would see them as
  // negative, hence below the blank, and refuse them as control bytes.
  for (std::string value : {""s, "a b\tc"s, "\xb9\xa4 \x80\xff"s, " ~"s})
    EXPECT_FALSE(HoldsControlOtherThanTab(value)) << value;
  // 0x1f is the last code before the blank and 0x7f the one after "~", so both edges of the
  // printable range are covered.
  for (std::string value : {"a\rb"s, "a\n"s, "\0"s, "\x1f"s, "\x7f"s, "\x0b"s})
    EXPECT_TRUE(HoldsControlOtherThanTab(value)) << value;
}

TEST(AppendHeaderLine, WritesNameColonBlankValueCrLfOnlyForValues) {
  std::string text = "HTTP/1.1 200 OK\r\n";
  // The value comes before the name in the arguments, and two swapped literals would still
  // compile. An empty value adds nothing at all, not even the name.
  AppendHeaderLine(text, "", "Server");
  EXPECT_EQ(text, "HTTP/1.1 200 OK\r\n");
  AppendHeaderLine(text, "Torvid/2.0", "Server");
  EXPECT_EQ(text, "HTTP/1.1 200 OK\r\nServer: Torvid/2.0\r\n");
}

// Each parse name must land in its own field and in no other one.
template <class Record>
struct ParseCase {
  const char* Name;
  // A pointer to a member names a field without an object; r.*c.Field then reaches that field in
  // whichever record is being checked.
  std::string Record::*Field;
};

// Parses each name into a fresh record and then looks at the fields of all other entries, so a
// value stored twice or in the wrong place is reported with both names. Only fields listed in the
// table are looked at: a new field stays unchecked until it gets an entry.
template <class Record, std::size_t N>
void ExpectEachNameFillsOnlyItsField(const ParseCase<Record> (&cases)[N]) {
  for (const auto& c : cases) {
    Record r;
    EXPECT_TRUE(r.ParseHeader(c.Name, "v")) << c.Name;
    EXPECT_EQ(r.*c.Field, "v") << c.Name;
    for (const auto& other : cases) {
      // Entries are skipped by field rather than by name, so two names that share one field would
      // not be reported against each other.
      if (other.Field == c.Field) continue;
      EXPECT_EQ(r.*other.Field, "") << c.Name << " also filled " << other.Name;
    }
  }
}

TEST(ParseHeader, GeneralNames) {
  using G = TGeneralHeader;
  // The names are in upper case because ParseHeader compares them exactly and SplitHeaderLine
  // delivers them in that form.
  const ParseCase<G> cases[] = {
      {"CACHE-CONTROL", &G::CacheControl}, {"CONNECTION", &G::Connection},
      {"DATE", &G::Date},                  {"PRAGMA", &G::Pragma},
      {"TRANSFER-ENCODING", &G::TransferEncoding},
      {"UPGRADE", &G::Upgrade},            {"VIA", &G::Via},
  };
  ExpectEachNameFillsOnlyItsField(cases);
}

TEST(ParseHeader, RequestNames) {
  using Q = TRequestHeader;
  const ParseCase<Q> cases[] = {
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
  };
  ExpectEachNameFillsOnlyItsField(cases);
}

TEST(ParseHeader, EntityNames) {
  using E = TEntityHeader;
  // Status and Location belong to this record because CGI output is parsed into it; Render leaves
  // both out.
  const ParseCase<E> cases[] = {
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
  };
  ExpectEachNameFillsOnlyItsField(cases);
}

TEST(ParseHeader, MatchIsExactAndLastValueWins) {
  TRequestHeader q;
  EXPECT_FALSE(q.ParseHeader("Host", "a"));  // case-insensitivity comes from the split only
  EXPECT_FALSE(q.ParseHeader("HOST:", "a"));
  EXPECT_FALSE(q.ParseHeader("", "a"));
  EXPECT_FALSE(q.ParseHeader("CONNECTION", "close"));  // a general header
  EXPECT_EQ(q.Host, "");
  EXPECT_TRUE(q.ParseHeader("COOKIE", "a=1"));
  // The second value replaces the first and is not joined to it, so a request with two Cookie
  // lines keeps just the later one.
  EXPECT_TRUE(q.ParseHeader("COOKIE", "b=2"));
  EXPECT_EQ(q.Cookie, "b=2");

  TGeneralHeader g;
  EXPECT_FALSE(g.ParseHeader("HOST", "a"));
  EXPECT_FALSE(g.ParseHeader("LOCATION", "/x"));
  TEntityHeader e;
  EXPECT_FALSE(e.ParseHeader("CONNECTION", "close"));
  EXPECT_FALSE(e.ParseHeader("SET-COOKIES", "x"));
}

// What the connection thread does with each header line of a request:
// ParseRequestHeaderLine stores exactly what SplitHeaderLine and ParseHeader on each of
// the three records store, whatever the line's case, blanks or length, and a failed match
// stores nothing.
TEST(ParseHeader, ParseHeaderLineStoresWhatTheSplitStores) {
  using namespace std::string_literals;
  // "Hosts" and "Hos" are one letter longer and shorter than Host, so a match on a mere prefix
  // would show. CR is 0x0D and "-" is 0x2D, 0x20 apart like the two cases of a letter, so folding
  // case by that bit alone would take the CR line for Content-Length.
  const std::string lines[] = {
      "User-Agent: " + std::string(300, 'u'),  // a value far past the small-string size
      "uSeR-aGeNt: Mozilla",
      "IF-MODIFIED-SINCE: Sun, 06 Nov 1994 08:49:37 GMT",
      "proxy-authorization: Basic x",
      "Content-Length:  12",
      "Host:nospace",
      "Host : spaced",
      "Hosts: h",
      "Hos: h",
      "Connection: close ",
      "set-cookie: a=1",
      "X-Unknown: dropped",
      std::string(100, 'N') + ": long name",
      "Accept: \xb9\xa4"s,
      "Cookie:",
      "",
      "CONTENT-type: text/plain",
      "transfer-ENCODING: chunked",
      "Last-Modified: x",
      "Host\xc1: h"s,
      "Content\x0dLength: 5"s,  // CR and "-" differ in the case bit only
  };
  // Every name of the three records once, so that each is found among the names of its
  // length and no other.
  std::vector<std::string> everyName(std::begin(lines), std::end(lines));
  // Each value repeats its own name, so a value that lands in the wrong field makes the compared
  // records differ. Names that the lines above already use, such as Host and Cookie, are not
  // repeated.
  for (const char* name :
       {"Cache-Control", "Date", "Pragma", "Upgrade", "Via", "Accept-Charset", "Accept-Encoding",
        "Accept-Language", "Authorization", "From", "If-Match", "If-None-Match", "If-Range",
        "If-Unmodified-Since", "Max-Forwards", "Range", "Referer", "Allow", "Content-Base",
        "Content-Encoding", "Content-Language", "Content-Location", "Content-MD5", "Content-Range",
        "ETag", "Expires", "Accept-Ranges", "Content-Disposition", "Status", "Location"})
    everyName.push_back(std::string(name) + ": " + name);
  for (const std::string& line : everyName) {
    std::string name, value;
    SplitHeaderLine(line, name, value);
    TGeneralHeader g;
    TRequestHeader q;
    TEntityHeader e;
    // The three results are kept apart on purpose. Joined in one || expression, the calls would
    // stop at the first true and the later records would never be offered the line.
    const bool gStored = g.ParseHeader(name, value);
    const bool qStored = q.ParseHeader(name, value);
    const bool eStored = e.ParseHeader(name, value);
    // The request reader's one call, which stops at the first record that takes the line.
    TGeneralHeader gOnce;
    TRequestHeader qOnce;
    TEntityHeader eOnce;
    // Stopping early and offering the line to all three agree only while no name belongs to two
    // records. A name added to a second record would be stored twice by the separate calls but
    // once by this one, and the comparison below would fail.
    EXPECT_EQ(ParseRequestHeaderLine(line, gOnce, qOnce, eOnce), gStored || qStored || eStored) << line;
    EXPECT_TRUE(g == gOnce && q == qOnce && e == eOnce) << line;
  }
  TGeneralHeader g;
  TRequestHeader q;
  TEntityHeader e;
  // The loop above proves only that the two ways agree; these checks compare the stored values
  // with known texts.
  EXPECT_TRUE(ParseRequestHeaderLine("user-agent: " + std::string(300, 'u'), g, q, e));
  EXPECT_EQ(q.UserAgent, std::string(300, 'u'));
  EXPECT_TRUE(ParseRequestHeaderLine("Host:nospace", g, q, e));
  EXPECT_EQ(q.Host, "nospace");
}

TEST(ParseHeader, SplitLinesOfferedToAllThreeRequestRecords) {
  TGeneralHeader g;
  TRequestHeader q;
  TEntityHeader e;
  // Both Host lines reach the same field despite their different case and spacing, and the later
  // one stays. The unknown name is dropped without disturbing the lines that follow.
  const char* lines[] = {"connection: Keep-Alive", "Host:nospace", "Content-Length:  12",
                         "X-Unknown: dropped", "HOST: example"};
  for (auto line : lines) {
    std::string name, value;
    SplitHeaderLine(line, name, value);
    g.ParseHeader(name, value);
    q.ParseHeader(name, value);
    e.ParseHeader(name, value);
  }
  EXPECT_EQ(g.Connection, "Keep-Alive");
  EXPECT_EQ(q.Host, "example");
  EXPECT_EQ(e.ContentLength, "12");
}

// Nothing means no line end either. Render does not write the empty line that closes a head, so
// whoever assembles the head has to add it.
TEST(Render, EmptyRecordsRenderNothing) {
  EXPECT_EQ(TGeneralHeader{}.Render(), "");
  EXPECT_EQ(TResponseHeader{}.Render(), "");
  EXPECT_EQ(TEntityHeader{}.Render(), "");
}

TEST(Render, TableOrderNotAssignmentOrder) {
  TEntityHeader e;
  e.ContentType = "text/html";
  e.ContentLength = "5";
  EXPECT_EQ(e.Render(), "Content-Length: 5\r\nContent-Type: text/html\r\n");
}

TEST(Render, GeneralHeaderEveryField) {
  // Each digit is the position expected in the output, and the fields are set from last to first,
  // so output in order of assignment would read 7 down to 1.
  TGeneralHeader g;
  g.Via = "7";
  g.Upgrade = "6";
  g.TransferEncoding = "5";
  g.Pragma = "4";
  g.Date = "3";
  g.Connection = "2";
  g.CacheControl = "1";
  EXPECT_EQ(g.Render(),
            "Cache-Control: 1\r\nConnection: 2\r\nDate: 3\r\nPragma: 4\r\n"
            "Transfer-Encoding: 5\r\nUpgrade: 6\r\nVia: 7\r\n");
}

TEST(Render, ResponseHeaderEveryField) {
  TResponseHeader r;
  r.WWWAuthenticate = "9";
  r.Warning = "8";
  r.Vary = "7";
  r.Server = "6";
  r.RetryAfter = "5";
  r.Public = "4";
  r.ProxyAuthenticate = "3";
  r.Location = "2";
  r.Age = "1";
  EXPECT_EQ(r.Render(),
            "Age: 1\r\nLocation: 2\r\nProxy-Authenticate: 3\r\nPublic: 4\r\n"
            "Retry-After: 5\r\nServer: 6\r\nVary: 7\r\nWarning: 8\r\nWWW-Authenticate: 9\r\n");
}

TEST(Render, EntityHeaderEveryFieldThenRawSetCookie) {
  TEntityHeader e;
  // For output this field holds complete lines, names and line ends included, which lets one
  // string carry several cookies.
  e.SetCookie = "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\n";
  e.Status = "404 Not Found";  // CGI-only fields are never rendered
  e.Location = "/elsewhere";
  // The body is no part of the rendered text, and BodyLength does not influence Content-Length,
  // which goes out as the "5" set below.
  e.Body = "body";
  e.BodyLength = 4;
  e.ContentDisposition = "14";
  // The order is not alphabetical throughout: Accept-Ranges and Content-Disposition come after
  // Last-Modified, and the cookies come last.
  e.AcceptRanges = "13";
  e.LastModified = "12";
  e.Expires = "11";
  e.ETag = "10";
  e.ContentType = "9";
  e.ContentRange = "8";
  e.ContentMD5 = "7";
  e.ContentLocation = "6";
  e.ContentLength = "5";
  e.ContentLanguage = "4";
  e.ContentEncoding = "3";
  e.ContentBase = "2";
  e.Allow = "1";
  EXPECT_EQ(e.Render(),
            "Allow: 1\r\nContent-Base: 2\r\nContent-Encoding: 3\r\nContent-Language: 4\r\n"
            "Content-Length: 5\r\nContent-Location: 6\r\nContent-MD5: 7\r\nContent-Range: 8\r\n"
            "Content-Type: 9\r\nETag: 10\r\nExpires: 11\r\nLast-Modified: 12\r\n"
            "Accept-Ranges: 13\r\nContent-Disposition: 14\r\n"
            "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\n");
}

TEST(Render, SetCookieGoesOutExactlyAsStored) {
  TEntityHeader e;
  // ParseHeader stores a bare cookie value, and such a value would go out without name or line
  // end, as here. Code that fills this field for sending has to store whole lines.
  e.SetCookie = "raw";  // no name, separator or line end is added
  EXPECT_EQ(e.Render(), "raw");
  e.ContentType = "t";
  EXPECT_EQ(e.Render(), "Content-Type: t\r\nraw");
}

TEST(LoadBody, TakesExactlyTheAnnouncedBytes) {
  struct Case {
    std::string Fed;
    std::int32_t Announced;
    std::string Body;
    const char* ContentLength;
  };
  const Case cases[] = {
      {"abcdefgh", 5, "abcde", "5"},  // pipelined bytes beyond the body stay out
      {"abc", 3, "abc", "3"},
      {"ab", 5, "ab", "5"},           // shorter than announced: all of it
      {"abc", 0, "", "0"},
  };
  for (const auto& c : cases) {
    TCollector collector;
    // The leading CR LF is the empty line of a head without any fields, so everything after it
    // counts as body.
    std::string block = "\r\n" + c.Fed;
    ASSERT_TRUE(collector.Feed(block.data(), static_cast<std::int32_t>(block.size())));
    collector.SetBodyLength(c.Announced);
    TEntityHeader e;
    // The old text shows that LoadBody replaces the field with the announced length written as
    // decimal digits.
    e.ContentLength = "stale";
    e.LoadBody(collector);
    EXPECT_EQ(e.Body, c.Body) << c.Fed;
    // BodyLength is the announced length, not the size of Body. For "ab" with 5 announced, Body
    // holds two bytes while BodyLength is 5, so code that reads BodyLength bytes from Body without
    // checking its size would run past the end.
    EXPECT_EQ(e.BodyLength, c.Announced) << c.Fed;
    EXPECT_EQ(e.ContentLength, c.ContentLength) << c.Fed;
    EXPECT_EQ(collector.Body, c.Fed) << "the collector keeps every byte it received";
  }
}

}  // namespace
}  // namespace torvid
