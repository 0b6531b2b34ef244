#include "model/request_record.h"

#include "base/text.h"

namespace torvid {

namespace {

// The most of a head's storage kept for the next request: the heads of common clients fit.
constexpr std::size_t kKeptHeadRoom = 16 * 1024;

}  // namespace

THTTPData::~THTTPData() {
  // A file response whose sending was cut short still holds its file.
  CloseAndClear(FileHandle);
}

void THTTPData::DropCollector() {
  if (!Collector) return;
  collectorRoom_ = Collector->TakeRoom();
  Collector.reset();
}

void THTTPData::Reset() {
  DropCollector();
  if (collectorRoom_.capacity() > kKeptHeadRoom) std::string().swap(collectorRoom_);
  Collector.emplace(std::move(collectorRoom_));
  FileInfo = {};
  CloseAndClear(FileHandle);
  FileBytes.reset();
  FileOffset = 0;
  StatusCode = VersionMajor = VersionMinor = 0;
  IsFile = ErrorReply = KeepAlive = Encrypted = false;
  LookTicket = kNoLookTicket;
  for (std::string* text : {&ErrorText, &Method, &Uri, &Version, &UserName, &UserPassword,
                            &AuthType, &Path, &Query, &IndexQuery})
    ClearKeepingRoom(*text, kKeptFieldRoom);
  RequestGeneral.Clear();
  RequestHeader.Clear();
  RequestEntity.Clear();
  ResponseGeneral.reset();
  ResponseHeader.reset();
  ResponseEntity.reset();
  AnswerHold.reset();
}

}  // namespace torvid
