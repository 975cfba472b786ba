// What the tests of the cloud-storage libraries collect from a call's callback: the error
// texts, the items with their sizes and times, and the folders, in the order reported.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/cloudstorageapi.h"
#include "support/text_tools.h"

namespace custrel_test {

struct CloudItem {
  std::string name;
  uint64_t size;
  SYSTEMTIME modified;
};

// Collects what a call reports, as the destination's callback does.
class CloudCollector final : public IStorageOperationCallback {
 public:
  void OnError(const char16_t *text) override { errors.push_back(AsciiText(text)); }
  void OnItem(const char16_t *name, uint64_t size, uint32_t, const SYSTEMTIME *modified) override {
    items.push_back({AsciiText(name), size, *modified});
  }
  void OnFolder(const char16_t *name) override { folders.push_back(AsciiText(name)); }
  // The error texts, one per line.
  std::string Errors() const {
    std::string all;
    for (const auto &e : errors) all += e + "\n";
    return all;
  }

  std::vector<std::string> errors;
  std::vector<CloudItem> items;
  std::vector<std::string> folders;
};

}  // namespace custrel_test
