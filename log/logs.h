// The five append-only logs in the log folder. Records are GBK byte strings ended by
// CR LF, each written whole with one appending write call under its log's own lock.
#pragma once
#include <initializer_list>
#include <string>
#include <string_view>

namespace torvid {

// Opens the five logs in Settings.LogFolder; ends the process (one line on standard error,
// status 1) when the folder cannot be made or a log cannot be opened. The command line
// never leaves the folder empty (empty arguments are dropped); a caller that empties it
// (a test, a fuzz target) turns logging off.
void OpenLogs();
void CloseLogs();
const std::string& LogTimeStamp();  // the calling thread's copy, good until its next call
// A logged field with every control byte written as \xHH, so no field can forge a line.
std::string EscapeLogField(const std::string& field);

// The fields of one part of a record, joined by ';' in the record.
using TLogFields = std::initializer_list<std::string_view>;

// One record: its time, the connection count and client as they are, the request's fields
// escaped, the status and the length (-1: "-"). The fields go straight into the record.
void WriteAccessLog(TLogFields connectionAndClient, TLogFields request, int status,
                    long long length);
void WriteErrorLog(const std::string& message);
void WriteDataLog(const std::string& request, const std::string& response);

}  // namespace torvid
