// The used-space document's items and the names of automatic-update logs.
#include "engine/usedspace.h"
#include "foundation/coding.h"

namespace {

// Looks at direct children only and returns the first match, ignoring case. A null item gives
// null, so a lookup can be passed on without a check in between.
CXMLReader::CItem *FindChild(CXMLReader::CItem *item, const char16_t *name) {
  if (item == nullptr) return nullptr;
  for (auto *node = item->GetChildren().GetHeadNode(); node != nullptr; node = node->next) {
    if (node->item != nullptr && CompareStringsNoCase(node->item->GetName(), name) == 0) {
      return node->item;
    }
  }
  return nullptr;
}

}  // namespace

CUsedSpaceInformation *CUsedSpaceInformation::FindByName(const char16_t *name) const {
  if (m_pItem == nullptr || name == nullptr) return nullptr;
  CXMLReader::CItem *list = FindChild(m_pItem, u"Users");
  // "Children" is tried only when there is no "Users" item at all; an empty "Users" list ends the
  // search with null.
  if (list == nullptr) list = FindChild(m_pItem, u"Children");
  if (list == nullptr) return nullptr;
  for (auto *node = list->GetChildren().GetHeadNode(); node != nullptr; node = node->next) {
    CXMLReader::CItem *field = FindChild(node->item, u"Name");
    if (field != nullptr && CompareStringsNoCase(field->GetData(), name) == 0) {
      // Nothing here keeps the new object, so it is the caller's to delete.
      return new CUsedSpaceInformation(node->item);
    }
  }
  return nullptr;
}

int64_t CUsedSpaceInformation::GetUsedSpace() const {
  CXMLReader::CItem *used = FindChild(m_pItem, u"Used");
  // A null m_pItem also ends here as 0, so a missing "Used" item cannot be told from a use of
  // zero.
  if (used == nullptr) return 0;
  const KString &text = used->GetData();
  return custrel::LeadingInt64(static_cast<const char16_t *>(text),
                               custrel::DecimalBlanks::kSpaceTab);
}
