#include "model/request_record.h"

namespace torvid {

THTTPData::~THTTPData() {
  // A file response whose sending was cut short still holds its file.
  CloseAndClear(FileHandle);
}

}  // namespace torvid
