// The Blob service's replies as the Azure module reads them: the blob and container listings
// (EnumerationResults, one page each, with the marker of the next page), the HTTP dates of their
// times, and the error document's code and message for the texts handed to OnError. A reply that
// does not hold what the service always sends is refused, never read half.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/wintypes.h"

namespace custrel::azure {

struct BlobEntry {
  std::string name;
  uint64_t size = 0;
  SYSTEMTIME modified{};  // UTC
};

// One page of a container's blobs; next is the marker of the next page, empty on the last.
bool ParseBlobList(const std::string &xml, std::vector<BlobEntry> &blobs, std::string &next,
                   std::string &error);
// One page of the account's containers.
bool ParseContainerList(const std::string &xml, std::vector<std::string> &names, std::string &next,
                        std::string &error);
// An RFC 1123 date ("Mon, 28 Dec 2026 05:00:00 GMT") as a UTC SYSTEMTIME.
bool ParseHttpDate(const std::string &text, SYSTEMTIME &out);
// The text of a failed request: its status and, when the reply is the service's error document,
// its code and the first line of its message.
std::string ErrorText(const std::string &what, int status, const std::string &body);

}  // namespace custrel::azure
