#include "http/chunked_body.h"

#include <gtest/gtest.h>

#include <string>

#include "chunked_body_test_support.h"

namespace torvid {
namespace {

using Result = TChunkedDecoder::Result;

// Every byte of a literal, NULs included.
template <std::size_t N>
std::string Bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

struct Decoded {
  Result result;
  std::string body;
};

Decoded DecodeWhole(const std::string& raw) {
  TChunkedDecoder decoder;
  const Result result = decoder.Decode(raw);
  return {result, decoder.Body};
}

// As the request reader decodes: one byte more per call, the consumed bytes dropped from
// the front and the decoder rebased after each call.
Decoded DecodeByteByByte(const std::string& raw) {
  TChunkedDecoder decoder;
  std::string window;
  Result result = Result::NeedMore;
  for (char c : raw) {
    window += c;
    result = decoder.Decode(window);
    window.erase(0, decoder.Consumed());
    decoder.Rebase();
    if (result != Result::NeedMore) break;
  }
  return {result, decoder.Body};
}

// A size line (size and extension) and a trailer line hold no control byte but HTAB: a
// lone CR or LF ends the line for some proxies, which would then find another size or
// another end of the body. Trailer lines are field lines, as header lines are.
TEST(ChunkedBody, LinesHoldNoControlByteButHtab) {
  const std::string rest = "hello\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string raw;
    Result result;
  };
  const Case cases[] = {
      {"plain", "5\r\n" + rest, Result::Complete},
      {"extension", "5;name=value\r\n" + rest, Result::Complete},
      {"HTAB in the extension", "5;\tname=v\r\n" + rest, Result::Complete},
      {"blank and HTAB before the extension", "5 \t;name\r\n" + rest, Result::Complete},
      {"GBK bytes in the extension", "5;n=\"\xb9\xa4\"\r\n" + rest, Result::Complete},
      {"lone LF after the size", "5\n" + rest, Result::Malformed},
      {"lone LF in the extension", "5;a\nb\r\n" + rest, Result::Malformed},
      {"lone CR in the extension", "5;a\rb\r\n" + rest, Result::Malformed},
      {"CR CR LF ending the size line", "5\r\r\n" + rest, Result::Malformed},
      {"NUL after the size", Bytes("5\0\r\n") + rest, Result::Malformed},
      {"BEL in the extension", "5;a\a\r\n" + rest, Result::Malformed},
      {"DEL in the extension", "5;\x7f\r\n" + rest, Result::Malformed},
      {"lone LF in the last chunk's line", "5\r\nhello\r\n0;x\ny\r\n\r\n", Result::Malformed},
      {"trailer line", "5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n", Result::Complete},
      {"HTAB in a trailer value", "5\r\nhello\r\n0\r\nX-Sum: 1\t2\r\n\r\n", Result::Complete},
      {"lone LF in a trailer line", "5\r\nhello\r\n0\r\nX: a\n\r\n", Result::Malformed},
      {"lone CR in a trailer line", "5\r\nhello\r\n0\r\nX: a\rb\r\n\r\n", Result::Malformed},
      {"folded trailer line", "5\r\nhello\r\n0\r\nX: a\r\n b\r\n\r\n", Result::Malformed},
      {"trailer line without colon", "5\r\nhello\r\n0\r\nX-Sum\r\n\r\n", Result::Malformed},
      {"blank before a trailer's colon", "5\r\nhello\r\n0\r\nX : a\r\n\r\n", Result::Malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded whole = DecodeWhole(c.raw);
    EXPECT_EQ(whole.result, c.result);
    if (c.result == Result::Complete) {
      EXPECT_EQ(whole.body, "hello");
    }
    const Decoded bytes = DecodeByteByByte(c.raw);
    EXPECT_EQ(bytes.result, whole.result) << "byte by byte";
    EXPECT_EQ(bytes.body, whole.body) << "byte by byte";
  }
}

// A control byte refuses the line as soon as it arrives, without waiting for a line end
// that may never come; only a CR that is the last byte so far may still be the line end's.
TEST(ChunkedBody, ControlByteRefusedBeforeTheLineEnds) {
  for (const std::string& raw : {std::string("5;a\n"), Bytes("5\0"), std::string("5\r\nhello\r\n0\r\nX: \x01")}) {
    TChunkedDecoder decoder;
    EXPECT_EQ(decoder.Decode(raw), Result::Malformed) << raw;
  }
  TChunkedDecoder decoder;
  std::string raw = "5;a\r";
  EXPECT_EQ(decoder.Decode(raw), Result::NeedMore);
  raw += "\nhel";
  EXPECT_EQ(decoder.Decode(raw), Result::NeedMore);
  EXPECT_EQ(decoder.Body, "hel");

  TChunkedDecoder lone;
  raw = "5;a\r";
  EXPECT_EQ(lone.Decode(raw), Result::NeedMore);
  raw += "b";
  EXPECT_EQ(lone.Decode(raw), Result::Malformed) << "the CR was a lone one";
}

}  // namespace
}  // namespace torvid
