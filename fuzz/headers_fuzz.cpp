// SplitHeaderLine and the records' ParseHeader on arbitrary head lines.
//
// The input is split at CR LF into head lines, as the collector would give them. Each
// line is split and offered to the general, request and entity records, as the request
// reader does. Checked:
// - the name is upper case and is the text before the first colon; the value is the rest
//   less its blanks and HTABs at both ends, and neither starts nor ends with one; a line
//   without a colon gives neither;
// - a record that takes a name holds the value under it (the last value of a name wins);
// - rendering the general and entity records and reading the rendered lines back into
//   fresh records renders the same text again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"
#include "fuzz/fuzz_check.h"
#include "http/headers.h"

namespace {

using torvid::SplitHeaderLine;
using torvid::TEntityHeader;
using torvid::TGeneralHeader;
using torvid::TRequestHeader;

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at));
      return lines;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
}

void CheckSplit(const std::string& line, const std::string& name, const std::string& value) {
  for (unsigned char c : name) FUZZ_CHECK(!(c >= 'a' && c <= 'z'));
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos) {
    FUZZ_CHECK(name.empty() && value.empty());
    return;
  }
  FUZZ_CHECK(name == torvid::UpperCaseAscii(line.substr(0, colon)));
  FUZZ_CHECK(value.empty() || (!torvid::IsBlank(value.front()) && !torvid::IsBlank(value.back())));
  // The value is the rest of the line with only blanks and HTABs around it.
  const std::size_t at = line.find(value, colon + 1);
  FUZZ_CHECK(at != std::string::npos);
  const std::string before = line.substr(colon + 1, at - colon - 1), after = line.substr(at + value.size());
  FUZZ_CHECK(torvid::TrimBlanks(before).empty() && torvid::TrimBlanks(after).empty());
}

struct TRecords {
  TGeneralHeader General;
  TRequestHeader Request;
  TEntityHeader Entity;

  void Take(const std::string& line) {
    std::string name, value;
    SplitHeaderLine(line, name, value);
    CheckSplit(line, name, value);
    // The field just taken renders as it would in a record holding nothing else.
    if (General.ParseHeader(name, value)) {
      TGeneralHeader one;
      FUZZ_CHECK(one.ParseHeader(name, value));
      FUZZ_CHECK(General.Render().find(one.Render()) != std::string::npos);
    }
    Request.ParseHeader(name, value);
    if (Entity.ParseHeader(name, value)) {
      TEntityHeader one;
      FUZZ_CHECK(one.ParseHeader(name, value));
      FUZZ_CHECK(Entity.Render().find(one.Render()) != std::string::npos);
    }
  }
};

// The rendered lines read back as the reader reads head lines.
template <class Record>
std::string Rerendered(const std::string& rendered) {
  Record again;
  std::vector<std::string> lines = LinesOf(rendered);
  FUZZ_CHECK(!lines.empty() && lines.back().empty());
  lines.pop_back();
  for (const std::string& line : lines) {
    std::string name, value;
    SplitHeaderLine(line, name, value);
    FUZZ_CHECK(again.ParseHeader(name, value));
  }
  return again.Render();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  TRecords records;
  for (const std::string& line : LinesOf(text)) records.Take(line);

  // A request's Set-Cookie value is stored as raw text that is never rendered for it.
  records.Entity.SetCookie.clear();
  const std::string general = records.General.Render();
  const std::string entity = records.Entity.Render();
  FUZZ_CHECK(Rerendered<TGeneralHeader>(general) == general);
  FUZZ_CHECK(Rerendered<TEntityHeader>(entity) == entity);
  return 0;
}
