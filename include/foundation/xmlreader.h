// CXMLReader: the engine's own small one-pass reader of XML documents (backup tables of contents
// and manifests of the SharePoint tools, S3 REST replies, storage reports). It builds a tree of
// elements with their attributes and text and finds elements by a path of names.
//
// What it understands: start tags, end tags, empty-element tags, attributes (values in double or
// single quotes, or unquoted up to the next blank), the XML declaration (its encoding decides
// between UTF-8 and the ANSI code page), the five predefined entities and numeric character
// references in texts and attribute values. It does not know comments, CDATA sections or document
// type declarations, and checks nothing beyond the matching of end tags.
//
// References: &lt; &gt; &amp; &quot; &apos; and &#N; / &#xH; (any character that XML allows,
// those above U+FFFF as a surrogate pair) are decoded. A reference that is unknown, unterminated,
// or stands for a character XML does not allow (zero, control characters other than tab and line
// ends, surrogates, U+FFFE, U+FFFF, beyond U+10FFFF) stays as written.
//
// Limits: a tag (the text between '<' and '>') of more than 1,024 bytes, or elements nested more
// than 1,024 deep, end the parse with 0; the elements read so far stay in the tree.
#pragma once

#include <cstdio>

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/lists.h"
#include "foundation/memblock.h"
#include "foundation/wintypes.h"

class CUSTREL_API CXMLReader {
 public:
  // The longest tag text accepted, in bytes.
  static constexpr DWORD kMaxTagLength = 1024;
  // The deepest nesting of elements accepted (top-level elements are at depth 1).
  static constexpr int kMaxDepth = 1024;

  // One element. Items belong to one tree and are not copied.
  class CUSTREL_API CItem {
   public:
    CItem();
    ~CItem();
    CItem(const CItem &) = delete;
    CItem &operator=(const CItem &) = delete;

    // The first child whose name equals name without regard to case, else null. Moves the
    // children's cursor.
    CItem *GetChild(const char16_t *name);
    // The value of the first attribute whose name equals name without regard to case; empty when
    // there is none.
    KString GetAddonValue(const char16_t *name) const;

    const KString &GetName() const { return m_strName; }
    // The element's text: set only for an element without child elements.
    const KString &GetData() const { return m_strData; }
    CItem *GetParent() const { return m_pParent; }
    ClassLinkList2<CItem> &GetChildren() { return m_Children; }
    const ClassLinkList2<CItem> &GetChildren() const { return m_Children; }
    // Everything in the start tag behind the first blank after the name, as written.
    const KString &GetAddonData() const { return m_strAddonData; }
    const KStringArray &GetAddonNames() const { return m_AddonNames; }
    const KStringArray &GetAddonValues() const { return m_AddonValues; }

   private:
    friend class CXMLReader;

    // Fills the two attribute arrays from the attribute text.
    void InitAddonValues();

    KString m_strName;
    KString m_strData;
    ClassLinkList2<CItem> m_Children;
    CItem *m_pParent;
    KString m_strAddonData;
    KStringArray m_AddonNames;
    KStringArray m_AddonValues;
  };

  CXMLReader();
  virtual ~CXMLReader();
  CXMLReader(const CXMLReader &) = delete;
  CXMLReader &operator=(const CXMLReader &) = delete;

  // Reads the whole file and parses it; 0 when the file cannot be read, else as Load(block).
  int Load(const char16_t *path);
  // Parses the filled bytes of the block, up to its first zero byte if it holds one. Adds to
  // what the reader already holds. 0 for an empty block, a tag that is too long, elements nested
  // too deep, an end tag that does not match the open element or an end tag with no open element;
  // else 1 (elements left open at the end are accepted).
  int Load(const CDynamicMemoryBlock &block);

  CItem *GetRootItem() { return &m_RootItem; }
  // From the root, the first child of each non-empty part of a '/'-separated path; null when a
  // part is not found. An empty path gives the root.
  CItem *GetChildByPath(const char16_t *path);
  // Deletes every element and forgets the declaration.
  void Clear();
  // Writes the item (the root when null) and its descendants as debug lines in UTF-8.
  void Dump(std::FILE *stream, CItem *item, int depth);

 protected:
  // From start, finds the next '<' and the next '>' behind it within the text being parsed.
  // 0 when either is missing; else start points at the '<', end at the '>' and the result is 1.
  int GetNextTag(const char *&start, const char *&end);
  // Appends a new child to parent from a zero-terminated tag text (name, then attributes behind
  // the first blank), converting with the code page. Returns the new child.
  CItem *AddChildTag(CItem *parent, const char *tag, unsigned codePage);

  CItem m_RootItem;
  KString m_strDeclaration;

 private:
  int Parse(const char *begin, const char *end);

  // The end of the text being parsed (for GetNextTag).
  const char *m_pParseEnd;
  // The current tag text, zero-terminated.
  char m_szTag[kMaxTagLength + 1];
};
