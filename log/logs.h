// The five append-only logs in the log folder. Records are GBK byte strings ended by
// CR LF (LF on the standard streams), each written whole with one appending write call under its log's own lock.
#pragma once
#include <initializer_list>
#include <string>
#include <string_view>

namespace torvid {

// Opens the five logs in Settings.LogFolder; ends the process (one line on standard error,
// status 1) when the folder cannot be made or a log cannot be opened. The command line
// never leaves the folder empty (empty arguments are dropped); a caller that empties it
// (a test, a fuzz target) turns logging off.
// A log folder of kStandardStreamsFolder ("-") writes the access records and the data
// block to standard output and the error lines to standard error, each a whole line (the
// block whole) in one write; those streams are never closed.
inline constexpr const char* kStandardStreamsFolder = "-";
bool LogsToStandardStreams();
void OpenLogs();
void CloseLogs();
// Opens every log file again by its name (after a rotation moved it away), each under its
// own lock, so no record is lost or split between the old file and the new; a log that
// cannot be opened again keeps its old handle and says so in one error line. Safe while
// other threads write.
void ReopenLogs();
const std::string& LogTimeStamp();  // the calling thread's copy, good until its next call
// A logged field with every control byte written as \xHH, so no field can forge a line.
std::string EscapeLogField(const std::string& field);

// The fields of one part of a record, joined by ';' in the record.
using TLogFields = std::initializer_list<std::string_view>;

// One record: its time, the connection count and client as they are, the request's fields
// escaped, the status and the length (-1: "-"). The fields go straight into the record.
void WriteAccessLog(TLogFields connectionAndClient, TLogFields request, int status,
                    long long length);
// The same record added to the end of records, for a writer that writes several records
// in one call (WriteAccessRecords): they land whole and in their order, as one append.
void AppendAccessRecord(std::string& records, TLogFields connectionAndClient, TLogFields request,
                        int status, long long length);
void WriteAccessRecords(const std::string& records);
void WriteErrorLog(const std::string& message);
void WriteDataLog(const std::string& request, const std::string& response);

}  // namespace torvid
