// The client an X-Forwarded-For field names, as far as the proxies it passed are trusted.
#pragma once
#include <string_view>
#include <vector>

#include "base/ip_ranges.h"
#include "platform/net.h"

namespace torvid {

// Reads the field's addresses (several field lines joined by ',') from the right, where
// the nearest proxy appended its client: the first address that no trusted range holds is
// the client; when the proxies trusted wrote every one, the left-most. False, and client
// untouched, when the field is empty or an address to be read is not an address: the peer
// then stays the client, since an entry no proxy can have written came from the client.
bool ClientFromForwardedFor(std::string_view field, const std::vector<TIpRange>& trusted,
                            platform::IpAddress& client);

}  // namespace torvid
