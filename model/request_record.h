// The record of one request and its response. Its parts are held by value, so making one
// allocates nothing; a server keeps one for one request after another, reset after each
// (Reset), and its strings keep their storage for the next request.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/look_order.h"
#include "http/collector.h"
#include "http/headers.h"
#include "model/reusable_part.h"

namespace torvid {

struct THTTPData {
  THTTPData() = default;
  ~THTTPData();  // closes a file still open
  THTTPData(const THTTPData&) = delete;
  THTTPData& operator=(const THTTPData&) = delete;

  // Back to what a new record holds: the file closed, every part the handlers hold let go,
  // every field empty. Every member is reset here, so a member added to the record is
  // added to Reset too: nothing of one request may reach the next.
  void Reset();
  // Frees the collector once the whole request has been read; its storage stays for the
  // next request's.
  void DropCollector();

  std::optional<TCollector> Collector{std::in_place};  // freed once the whole request has been read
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
  bool Encrypted = false;  // the request came over TLS (the TLS port)
  // A look at a file that started at this ticket or later may answer the request: taken
  // at the last receive of its bytes, and again after anything run for it that may have
  // changed files (a CGI program, a plug-in's rewriting).
  TLookTicket LookTicket = kNoLookTicket;
  std::string ErrorText;
  std::string Method, Uri, Version, UserName, UserPassword, AuthType;
  std::string Path, Query, IndexQuery;
  TGeneralHeader RequestGeneral;
  TRequestHeader RequestHeader;
  TEntityHeader RequestEntity;
  TReusablePart<TGeneralHeader> ResponseGeneral;
  TReusablePart<TResponseHeader> ResponseHeader;
  TReusablePart<TEntityHeader> ResponseEntity;  // empty until a handler supplies one
  // Whatever a handler must hold until the response has gone out: it goes with the record.
  std::shared_ptr<void> AnswerHold;

 private:
  std::string collectorRoom_;  // the storage of the last collector's head
};

}  // namespace torvid
