// The server's own texts in its character set (GBK), as byte strings.
#pragma once

namespace torvid::gbk {

// "Work Directory is not valid " followed by the Chinese for "work directory invalid!!!!".
inline constexpr const char* kWorkDirectoryInvalid =
    "Work Directory is not valid \xb9\xa4\xd7\xf7\xc4\xbf\xc2\xbc\xce\xde\xd0\xa7!!!!";
// "[Start Param] " followed by the Chinese for "work directory=".
inline constexpr const char* kStartParam = "[Start Param] \xb9\xa4\xd7\xf7\xc4\xbf\xc2\xbc=";
inline constexpr const char* kDefaultContentType = "text/html;charset=gb2312";

}  // namespace torvid::gbk
