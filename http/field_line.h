// The syntax of a field line in a message head (RFC 9110 section 5, RFC 9112 section 5):
// a token, a colon, the value. The header records store a line without looking at it;
// these checks decide whether a client's line is taken at all, because a line that some
// proxy reads another way (cut at a control byte, unfolded, split at a lone CR or LF)
// could carry a different message past it than the one the server reads.
#pragma once
#include <string_view>

namespace torvid {

// A byte of a token: visible ASCII other than the separators ( ) < > @ , ; : \ " / [ ] ? = { }.
bool IsTokenChar(char c);
bool IsToken(std::string_view s);
// A byte 0x00-0x1F other than HTAB, or 0x7F: what no head line of a client may hold.
bool IsControlOtherThanTab(char c);
// Whether text holds such a byte: no field value may carry one, or the head it is
// written into stops being well formed.
bool HoldsControlOtherThanTab(std::string_view text);
// A line that names a token, then a colon, holds no control byte but HTAB, and does not
// start with a blank (which would continue the line before it: obsolete folding).
bool IsFieldLine(std::string_view line);

}  // namespace torvid
