/*
 * Splits a Status value into code and reason, setting both only after every check has passed, so a
 * refused value leaves the caller's variables as they were.
 */
#include "cgi/cgi_status.h"

#include <algorithm>

#include "base/text.h"
#include "base/url.h"

namespace torvid {

namespace {

bool IsControlByte(char c) { return IsControl(static_cast<unsigned char>(c)); }

}  // namespace

bool ParseCgiStatus(std::string_view value, std::int32_t& code, std::string_view& reason) {
  if (!AllDigits(value.substr(0, 3)) || value.size() < 3) return false;
  const std::int32_t number = (value[0] - '0') * 100 + (value[1] - '0') * 10 + (value[2] - '0');
  if (number < 100 || number > 599) return false;
  const std::string_view rest = value.substr(3);
  if (!rest.empty() && (rest.front() != ' ' || std::any_of(rest.begin(), rest.end(), IsControlByte)))
    return false;
  code = number;
  // "404 Not Found" gives 404 and "Not Found"; the reason is a view into the caller's text, not a
  // copy.
  reason = rest.empty() ? rest : rest.substr(1);
  return true;
}

}  // namespace torvid
