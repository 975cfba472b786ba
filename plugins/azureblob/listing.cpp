// Reading the Blob service's listings and error documents.
#include "listing.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace custrel::azure {

namespace {

// The text of XML character data with its five entities and numeric references resolved; false
// for a reference that is not one of them.
bool Unescaped(const std::string &text, std::string &out) {
  // out is rebuilt from nothing and may hold part of the text when a later reference is refused,
  // so it counts only on true. "a&lt;b" gives "a<b".
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    // An ampersand has to begin a reference, so one with no semicolon after it refuses the whole
    // text instead of being copied as it stands.
    const size_t end = text.find(';', i);
    if (end == std::string::npos) return false;
    const std::string name = text.substr(i + 1, end - i - 1);
    if (name == "amp")
      out += '&';
    else if (name == "lt")
      out += '<';
    else if (name == "gt")
      out += '>';
    else if (name == "quot")
      out += '"';
    else if (name == "apos")
      out += '\'';
    else if (name.size() > 1 && name[0] == '#') {
      // Hexadecimal references are told by a lower-case x: "#x41" leaves the digits "41" for base
      // 16, "#65" leaves "65" for base 10, and both give "A".
      const bool hex = name[1] == 'x';
      const std::string digits = name.substr(hex ? 2 : 1);
      // Eight digits are at most 0xFFFFFFFF, which fits an unsigned long of 32 bits, so the range
      // test below sees the real number and not one cut off by strtoul.
      if (digits.empty() || digits.size() > 8) return false;
      char *stop = nullptr;
      const unsigned long code = std::strtoul(digits.c_str(), &stop, hex ? 16 : 10);
      // Refuses text left after the number, the null character, codes beyond Unicode's last one,
      // and surrogates, which have no UTF-8 form of their own.
      if (*stop != 0 || code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return false;
      // The character in UTF-8.
      if (code < 0x80) {
        // Below 0x80 one byte is the character itself. The longer forms put the top bits in the
        // lead byte and six bits in each byte after it.
        out += static_cast<char>(code);
      } else if (code < 0x800) {
        // For 0xE9 the top bits are 3 and the low six 0x29, giving the bytes C3 A9.
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
      } else if (code < 0x10000) {
        // For 0x20AC the three parts are 2, 2 and 0x2C, giving the bytes E2 82 AC.
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
      }
    } else {
      return false;
    }
    // Resumes at the semicolon, which the loop's own increment then steps over. The resolved
    // character is not read again, so "&amp;lt;" becomes "&lt;" and not "<".
    i = end;
  }
  return true;
}

// The content of the first element of the name within [from, to), "<Name>...</Name>" or an empty
// "<Name />"; found is false when there is none.
bool Element(const std::string &xml, size_t from, size_t to, const char *name, std::string &value,
             bool &found) {
  // The return value and found answer different questions: false means damaged text, while true
  // with found false means the element is absent and value is untouched. Callers that require the
  // element must test both.
  found = false;
  // The closing bracket is part of the searched text, so "<Blob>" does not match "<Blobs>" or
  // "<BlobPrefix>". A tag that carries attributes does not match either.
  const std::string open = std::string("<") + name + ">";
  const std::string empty = std::string("<") + name + " />";
  const std::string shortEmpty = std::string("<") + name + "/>";
  const size_t at = xml.find(open, from);
  // npos is the largest size_t, so the minimum picks whichever empty form is present, or npos when
  // neither is.
  const size_t emptyAt = std::min(xml.find(empty, from), xml.find(shortEmpty, from));
  // The empty form counts only inside the range and ahead of an ordinary opening tag, so the first
  // element of either form wins.
  if (emptyAt < to && emptyAt < at) {
    found = true;
    value.clear();
    return true;
  }
  // The searches run on past the range, so a hit at or after its end belongs to something later,
  // such as the next blob, and counts as absent.
  if (at == std::string::npos || at >= to) return true;
  const size_t start = at + open.size();
  const size_t end = xml.find(std::string("</") + name + ">", start);
  // The closing tag must also lie in the range; otherwise the value would take in text of the
  // following element.
  if (end == std::string::npos || end > to) return false;
  found = true;
  return Unescaped(xml.substr(start, end - start), value);
}

// Calls each(from, to) for every element of the name (its content's range); false when one is
// not closed or each refuses it.
template <class Each>
bool Elements(const std::string &xml, const char *name, Each each) {
  // The search is by text, not by nesting: content ends at the first closing tag of the same name.
  const std::string open = std::string("<") + name + ">";
  const std::string close = std::string("</") + name + ">";
  for (size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at)) {
    const size_t start = at + open.size();
    const size_t end = xml.find(close, start);
    // Stops at the first refusal. Elements already handed to each keep their effect, which is why
    // the list parsers clear their results when this returns false.
    if (end == std::string::npos || !each(start, end)) return false;
    at = end + close.size();
  }
  return true;
}

// The tag is searched without its closing bracket because the root element may carry attributes.
// Without this test a reply of another kind, having no matching elements, would pass as an empty
// page.
bool IsListing(const std::string &xml) {
  return xml.find("<EnumerationResults") != std::string::npos;
}

// A missing marker and an empty one both leave next empty, since the callers clear it first; false
// means only that the element is damaged.
bool NextMarker(const std::string &xml, std::string &next) {
  bool found = false;
  return Element(xml, 0, xml.size(), "NextMarker", next, found);
}

}  // namespace

// The exact length and the fixed separators are checked first, so every index used afterwards lies
// within the text. out is written only on success.
bool ParseHttpDate(const std::string &text, SYSTEMTIME &out) {
  static const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // "Www, DD Mon YYYY HH:MM:SS GMT"
  if (text.size() != 29 || text.compare(3, 2, ", ") != 0 || text.compare(25, 4, " GMT") != 0 ||
      text[7] != ' ' || text[11] != ' ' || text[16] != ' ' || text[19] != ':' || text[22] != ':')
    return false;
  // Takes exactly the given count of digits, with no sign or blank, so a short field cannot pass.
  auto number = [&](size_t at, size_t digits, int &value) {
    value = 0;
    for (size_t i = at; i < at + digits; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      value = value * 10 + (text[i] - '0');
    }
    return true;
  };
  // Weekdays run from 0 for Sunday and months from 1, as SYSTEMTIME counts them; -1 marks a name
  // not found. "Mon, 28 Dec 2026" gives day 1 and month 12.
  int day = -1, month = -1, year, dayOfMonth, hour, minute, second;
  for (int i = 0; i < 7; ++i)
    if (text.compare(0, 3, kDays[i]) == 0) day = i;
  for (int i = 0; i < 12; ++i)
    if (text.compare(8, 3, kMonths[i]) == 0) month = i + 1;
  if (day < 0 || month < 0 || !number(5, 2, dayOfMonth) || !number(12, 4, year) ||
      !number(17, 2, hour) || !number(20, 2, minute) || !number(23, 2, second) || dayOfMonth < 1 ||
      dayOfMonth > 31 || hour > 23 || minute > 59 || second > 60)
    return false;
  // The initializers follow SYSTEMTIME's member order, where the weekday stands between month and
  // day of the month. Milliseconds are 0 because the text has none.
  out = SYSTEMTIME{static_cast<WORD>(year),   static_cast<WORD>(month),
                   static_cast<WORD>(day),    static_cast<WORD>(dayOfMonth),
                   static_cast<WORD>(hour),   static_cast<WORD>(minute),
                   static_cast<WORD>(second), 0};
  return true;
}

bool ParseBlobList(const std::string &xml, std::vector<BlobEntry> &blobs, std::string &next,
                   std::string &error) {
  blobs.clear();
  next.clear();
  if (!IsListing(xml)) {
    error = "The blob listing's reply is not a listing.";
    return false;
  }
  // Each blob is read within its own range, and the properties are found at whatever depth they
  // stand there. One blob that fails a check makes the whole page fail.
  const bool whole = Elements(xml, "Blob", [&](size_t from, size_t to) {
    BlobEntry entry;
    std::string size, modified;
    bool hasName = false, hasSize = false, hasTime = false;
    if (!Element(xml, from, to, "Name", entry.name, hasName) ||
        !Element(xml, from, to, "Content-Length", size, hasSize) ||
        !Element(xml, from, to, "Last-Modified", modified, hasTime) || !hasName || !hasSize ||
        !hasTime || entry.name.empty() || size.empty() || size.size() > 19 ||
        size.find_first_not_of("0123456789") != std::string::npos ||
        !ParseHttpDate(modified, entry.modified))
      return false;
    // At most 19 digits were let through, and 9999999999999999999 is below 2^64, so the conversion
    // cannot overflow.
    entry.size = std::strtoull(size.c_str(), nullptr, 10);
    blobs.push_back(std::move(entry));
    return true;
  });
  if (!whole || !NextMarker(xml, next)) {
    // Blobs read before the damage are dropped too, so a caller never takes part of a page for the
    // whole.
    blobs.clear();
    next.clear();
    error = "The blob listing's reply is damaged.";
    return false;
  }
  return true;
}

bool ParseContainerList(const std::string &xml, std::vector<std::string> &names, std::string &next,
                        std::string &error) {
  names.clear();
  next.clear();
  if (!IsListing(xml)) {
    error = "The container listing's reply is not a listing.";
    return false;
  }
  // A container needs only a name that is not empty; as with blobs, one bad entry refuses the
  // page.
  const bool whole = Elements(xml, "Container", [&](size_t from, size_t to) {
    std::string name;
    bool found = false;
    if (!Element(xml, from, to, "Name", name, found) || !found || name.empty()) return false;
    names.push_back(std::move(name));
    return true;
  });
  if (!whole || !NextMarker(xml, next)) {
    names.clear();
    next.clear();
    error = "The container listing's reply is damaged.";
    return false;
  }
  return true;
}

// Begins with a text that needs nothing from the body and adds to it only what can be read, so a
// body of another kind or a damaged one still yields a usable message.
std::string ErrorText(const std::string &what, int status, const std::string &body) {
  std::string text = what + " failed with HTTP status " + std::to_string(status);
  std::string code, message;
  bool hasCode = false, hasMessage = false;
  if (body.find("<Error>") != std::string::npos &&
      Element(body, 0, body.size(), "Code", code, hasCode) && hasCode && !code.empty()) {
    text += ": " + code;
    if (Element(body, 0, body.size(), "Message", message, hasMessage) && hasMessage) {
      // With no line break find returns npos and the whole message is kept. A carriage return left
      // by a CRLF ending is taken off next.
      message = message.substr(0, message.find('\n'));
      if (!message.empty() && message.back() == '\r') message.pop_back();
      if (!message.empty()) text += " (" + message + ")";
    }
  }
  return text + ".";
}

}  // namespace custrel::azure
