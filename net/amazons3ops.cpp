// The operations of the S3 client: each fills its string to sign and its path and hands them to
// SendRequest, then reads what it needs from the response document. The date is signed as the
// "x-amz-date" header (the published rule for it: an empty date line, the header among the
// x-amz headers), which every server reads the same way; the bucket-level resources keep their
// "/bucket" and "/bucket/?acl" forms.
#include <string>

#include "foundation/coding.h"
#include "net/amazons3.h"

namespace {

// In these texts the lines after the verb stand for the MD5, the content type and the date, then
// come the x-amz headers in alphabetical order and the resource. Format fills the %s places only;
// the $(...) marks pass through it for a later step. Where a policy appears it comes before the
// path, so the arguments must be given in that order.
constexpr char16_t kListBuckets[] = u"GET\n\n\n\nx-amz-date:$(DATE)\n/";
constexpr char16_t kCreateBucket[] = u"PUT\n\n\n\nx-amz-acl:%s\nx-amz-date:$(DATE)\n/%s";
constexpr char16_t kDelete[] = u"DELETE\n\n\n\nx-amz-date:$(DATE)\n/%s";
constexpr char16_t kGetBucketACL[] = u"GET\n\n\n\nx-amz-date:$(DATE)\n/%s/?acl";
constexpr char16_t kSetBucketACL[] = u"PUT\n\n\n\nx-amz-acl:%s\nx-amz-date:$(DATE)\n/%s/?acl";
constexpr char16_t kGet[] = u"GET\n\n\n\nx-amz-date:$(DATE)\n/%s";
// The upload is the one request here that names a local file to send, so its MD5 and type lines
// are not left empty.
constexpr char16_t kPutObject[] = u"PUT\n$(MD5)\n$(TYPE)\n\nx-amz-acl:%s\nx-amz-date:$(DATE)\n/%s";
constexpr char16_t kGetObjectACL[] = u"GET\n\n\n\nx-amz-date:$(DATE)\n/%s?acl";
constexpr char16_t kSetObjectACL[] = u"PUT\n\n\n\nx-amz-acl:%s\nx-amz-date:$(DATE)\n/%s?acl";

template <class... Args>
KString Text(const char16_t *format, const Args &...args) {
  KString text;
  text.Format(format, args...);
  return text;
}

}  // namespace

// The list is emptied before the request, so old entries do not survive a failure. An account
// without buckets gives 1 and an empty list, while a response without the Buckets element gives 0.
int CAmazonS3API::ListBuckets(ClassLinkList2<CBucketInfo> &list) {
  list.RemoveAll(1);
  if (SendRequest(kListBuckets, u"", nullptr, nullptr, nullptr, nullptr) == 0) return 0;
  // The constness is cast away because walking the children moves a position kept inside the list
  // itself. For the same reason a second walk over the same list must not be nested in this one.
  CXMLReader::CItem *buckets =
      const_cast<CXMLReader::CItem *>(GetXMLItem(u"ListAllMyBucketsResult\\Buckets"));
  if (buckets == nullptr) return 0;
  ClassLinkList2<CXMLReader::CItem> &children = buckets->GetChildren();
  for (CXMLReader::CItem *child = children.GetFirst(); child != nullptr;
       child = children.GetNext()) {
    CBucketInfo *entry = new CBucketInfo;
    entry->Name = GetChildText(child, u"Name");
    GetS3Time(GetChildText(child, u"CreationDate"), entry->CreationDate);
    list.Add(entry);
  }
  return 1;
}

// An empty path from GetBucketPath ends the call before anything is sent, as in the other bucket
// operations. The policy goes both into the signed text and to SendRequest; the two must agree or
// the server rejects the signature.
int CAmazonS3API::CreateBucket(const char16_t *bucket, const char16_t *policy) {
  const KString path = GetBucketPath(bucket);
  if (path.IsEmpty()) return 0;
  return SendRequest(Text(kCreateBucket, policy, path), path, policy, nullptr, nullptr, nullptr);
}

int CAmazonS3API::DeleteBucket(const char16_t *bucket) {
  const KString path = GetBucketPath(bucket);
  if (path.IsEmpty()) return 0;
  return SendRequest(Text(kDelete, path), path, nullptr, nullptr, nullptr, nullptr);
}

int CAmazonS3API::GetBucketACL(const char16_t *bucket) {
  const KString path = GetBucketPath(bucket);
  if (path.IsEmpty()) return 0;
  // The ?acl suffix is part of the signed resource, so it has to appear in the signed text and in
  // the request path alike.
  return SendRequest(Text(kGetBucketACL, path), Text(u"%s/?acl", path), nullptr, nullptr, nullptr,
                     nullptr);
}

int CAmazonS3API::SetBucketACL(const char16_t *bucket, const KString &policy) {
  const KString path = GetBucketPath(bucket);
  if (path.IsEmpty()) return 0;
  return SendRequest(Text(kSetBucketACL, policy, path), Text(u"%s/?acl", path), policy, nullptr,
                     nullptr, nullptr);
}

// Fetches page after page, each starting after the last key of the one before. Entries are
// appended to what the list already holds, and pages received before a failure stay in it.
int CAmazonS3API::ListObjects(const char16_t *bucket, ClassLinkList2<CObjectInfo> &list,
                              const char16_t *prefix) {
  const KString path = GetBucketPath(bucket);
  if (path.IsEmpty()) return 0;
  const KString encodedPrefix = GetEncodedURL(prefix);
  // The paging parameters are not part of the signed resource, so one text serves every page.
  const KString stringToSign = Text(kGet, path);
  KString marker;
  for (;;) {
    // The marker is empty for the first page. If kListPageKeys were 1000, 2500 objects would take
    // three requests.
    const KString page = Text(u"%s?max-keys=%u&marker=%s&prefix=%s", path, kListPageKeys,
                              GetEncodedURL(marker), encodedPrefix);
    if (SendRequest(stringToSign, page, nullptr, nullptr, nullptr, nullptr) == 0) return 0;
    CXMLReader::CItem *result = m_Response.Document.GetRootItem()->GetChild(u"ListBucketResult");
    if (result == nullptr)
      return SetErrorInfo(0, u"Invalid server response (ListBucketResult missing)");
    bool truncated = false;
    const KString before = marker;
    ClassLinkList2<CXMLReader::CItem> &children = result->GetChildren();
    for (CXMLReader::CItem *child = children.GetFirst(); child != nullptr;
         child = children.GetNext()) {
      if (CompareStringsNoCase(child->GetName(), u"IsTruncated") == 0) {
        // Any text other than "false" counts as truncated; a missing element leaves the listing
        // complete. The flag is acted on after the loop, since the element may stand before or
        // after the objects.
        truncated = CompareStringsNoCase(child->GetData(), u"false") != 0;
      } else if (child->GetName() == u"Contents") {
        CObjectInfo *entry = new CObjectInfo;
        entry->Key = GetChildText(child, u"Key");
        entry->ETag = GetChildText(child, u"ETag");
        const KString size = GetChildText(child, u"Size");
        const int64_t bytes =
            custrel::LeadingInt64(static_cast<const char16_t *>(size), custrel::DecimalBlanks::kC);
        // Negative sizes become 0 before the cast: -5 would otherwise turn into
        // 18446744073709551611.
        entry->Size = bytes > 0 ? static_cast<uint64_t>(bytes) : 0;
        GetS3Time(GetChildText(child, u"LastModified"), entry->LastModified);
        CXMLReader::CItem *owner = child->GetChild(u"Owner");
        // The owner is optional in the response; without it both owner fields stay as constructed.
        if (owner != nullptr) {
          entry->OwnerID = GetChildText(owner, u"ID");
          entry->OwnerDisplayName = GetChildText(owner, u"DisplayName");
        }
        marker = entry->Key;
        list.Add(entry);
      }
    }
    if (!truncated) return 1;
    // A page that says more follows but does not move the marker would be asked for again and
    // again.
    if (marker == before)
      return SetErrorInfo(0, u"Invalid server response (the truncated listing does not advance)");
  }
}

// The local file is the source of the upload, and callback and context are handed on unchanged to
// SendRequest.
int CAmazonS3API::PutObject(const char16_t *bucket, const char16_t *key, const char16_t *localFile,
                            const char16_t *policy, CTransferProgressCallback callback,
                            void *context) {
  const KString path = GetObjectURL(bucket, key);
  if (path.IsEmpty()) return 0;
  // Must come before Text, which formats the policy as a string.
  if (localFile == nullptr || policy == nullptr) return SetErrorInfo(0, u"Cannot get file size");
  return SendRequest(Text(kPutObject, policy, path), path, policy, localFile, callback, context);
}

// Here the local file is the destination. The signed text has the same form as for a listing; only
// the path tells an object from a bucket.
int CAmazonS3API::GetObjectW(const char16_t *bucket, const char16_t *key, const char16_t *localFile,
                             CTransferProgressCallback callback, void *context) {
  const KString path = GetObjectURL(bucket, key);
  if (path.IsEmpty()) return 0;
  if (localFile == nullptr) return SetErrorInfo(0, u"Cannot create the local file");
  return SendRequest(Text(kGet, path), path, nullptr, localFile, callback, context);
}

// Shares its signed form with DeleteBucket, so an empty object path must stop here.
int CAmazonS3API::DeleteObject(const char16_t *bucket, const char16_t *key) {
  const KString path = GetObjectURL(bucket, key);
  if (path.IsEmpty()) return 0;
  return SendRequest(Text(kDelete, path), path, nullptr, nullptr, nullptr, nullptr);
}

int CAmazonS3API::GetObjectACL(const char16_t *bucket, const char16_t *key) {
  const KString path = GetObjectURL(bucket, key);
  if (path.IsEmpty()) return 0;
  // For an object the suffix follows the key directly: photos/cat.jpg is signed as
  // /photos/cat.jpg?acl, while a bucket has a slash before the question mark.
  return SendRequest(Text(kGetObjectACL, path), Text(u"%s?acl", path), nullptr, nullptr, nullptr,
                     nullptr);
}

// The new policy travels as the x-amz-acl value, so no local file is passed.
int CAmazonS3API::SetObjectACL(const char16_t *bucket, const char16_t *key, const KString &policy) {
  const KString path = GetObjectURL(bucket, key);
  if (path.IsEmpty()) return 0;
  return SendRequest(Text(kSetObjectACL, policy, path), Text(u"%s?acl", path), policy, nullptr,
                     nullptr, nullptr);
}
