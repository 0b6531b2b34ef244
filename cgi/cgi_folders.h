// Where programs run: the CGI folders of the settings, or, without them, any path that
// ends in ".exe".
#pragma once
#include <string>

namespace torvid {

// Whether CGI folders are set: then programs run there and nowhere else.
bool CgiFoldersSet();
// Whether a path below the document root (a URL path, or a file path's part after the
// root; "/" or the platform's separators) lies in one of the CGI folders, as the file
// system reads its components ("." components skipped).
bool InCgiFolder(const std::string& path);
// Whether a request for the URL path runs a program: inside a CGI folder when folders are
// set, else when the path ends in ".exe".
bool RunsAProgram(const std::string& path);

}  // namespace torvid
