/*
 * Walks the address list from its right end, dropping trusted entries until one settles the
 * client.
 */
#include "http/forwarded_for.h"

#include "base/text.h"

namespace torvid {

bool ClientFromForwardedFor(std::string_view field, const std::vector<TIpRange>& trusted,
                            platform::IpAddress& client) {
  for (;;) {
    const std::size_t comma = field.rfind(',');
    const std::string_view entry =
        WithoutBlanksAround(comma == std::string_view::npos ? field : field.substr(comma + 1));
    platform::IpAddress address;
    if (!ParseIpAddressText(entry, address)) return false;
    // The left-most entry is taken even when trusted; otherwise the cut below would leave field
    // unchanged and loop forever.
    if (!InRanges(trusted, address) || comma == std::string_view::npos) {
      client = address;
      return true;
    }
    field = field.substr(0, comma);
  }
}

}  // namespace torvid
