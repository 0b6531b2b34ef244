// Decodes a request body sent with the "chunked" transfer coding, as its bytes arrive.
#pragma once
#include <cstdint>
#include <string>

namespace torvid {

class TChunkedDecoder {
 public:
  enum class Result { NeedMore, Complete, Malformed, TooLarge };

  // Decodes what it can of raw, from where the previous call stopped (raw only grows
  // between calls). The decoded bytes collect in Body; a caller may take them out of it
  // between calls (the size limit counts every byte decoded).
  Result Decode(const std::string& raw);
  std::string Body;
  std::uint64_t Decoded() const { return decoded_; }
  // The bytes at the front of raw that have been decoded (the whole chunked body, its
  // trailer included, once Complete).
  std::size_t Consumed() const { return pos_; }
  // The caller dropped the consumed bytes from the front of raw: go on from its start.
  void Rebase() { pos_ = 0; }

 private:
  enum class State { Size, Data, DataEnd, Trailer, Done };
  // One step of the decoding: Next when it took its part and the next step may go on,
  // otherwise what Decode answers.
  enum class Step { Next, NeedMore, Malformed, TooLarge };
  // Finds the CR LF ending the line at pos_ (end: npos while it has not arrived); false
  // when the line holds a control byte other than HTAB.
  bool ScanLine(const std::string& raw, std::size_t& end);
  Step TakeSizeLine(const std::string& raw);
  Step TakeData(const std::string& raw);
  Step TakeDataEnd(const std::string& raw);
  Step TakeTrailerLine(const std::string& raw);

  State state_ = State::Size;
  std::size_t pos_ = 0;
  std::uint64_t remaining_ = 0;
  std::uint64_t decoded_ = 0;  // body bytes decoded so far
  std::size_t trailerSize_ = 0;
  std::size_t lineChecked_ = 0;  // bytes of the line at pos_ already scanned
};

}  // namespace torvid
