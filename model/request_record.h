// The record of one request and its response.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "base/files.h"
#include "http/collector.h"
#include "http/headers.h"

namespace torvid {

struct THTTPData {
  THTTPData();
  ~THTTPData();  // closes a file still open
  THTTPData(const THTTPData&) = delete;
  THTTPData& operator=(const THTTPData&) = delete;

  std::unique_ptr<TCollector> Collector;  // freed once the whole request has been read
  ::torvid::FileInfo FileInfo;
  platform::FileHandle FileHandle = 0;  // 0 (or -1) when there is none
  // A file answered from memory instead of an open handle: its bytes, and where the body
  // begins among them (a range need not start at the first byte).
  std::shared_ptr<const std::string> FileBytes;
  std::uint32_t FileOffset = 0;
  std::int32_t StatusCode = 0;
  std::int32_t VersionMajor = 0;
  std::int32_t VersionMinor = 0;
  bool IsFile = false;
  bool ErrorReply = false;
  bool KeepAlive = false;
  std::string ErrorText;
  std::string Method, Uri, Version, UserName, UserPassword, AuthType;
  std::string Path, Query, IndexQuery;
  TGeneralHeader RequestGeneral;
  TRequestHeader RequestHeader;
  TEntityHeader RequestEntity;
  std::unique_ptr<TGeneralHeader> ResponseGeneral;
  std::unique_ptr<TResponseHeader> ResponseHeader;
  std::unique_ptr<TEntityHeader> ResponseEntity;  // null until a handler supplies one
  // Whatever a handler must hold until the response has gone out: it goes with the record.
  std::shared_ptr<void> AnswerHold;
};

}  // namespace torvid
