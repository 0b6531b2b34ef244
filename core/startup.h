// The server's main procedure.
#pragma once

namespace torvid {

// Runs the server from its command line; gives the process's exit status.
int RunServer(int argc, char** argv);

}  // namespace torvid
