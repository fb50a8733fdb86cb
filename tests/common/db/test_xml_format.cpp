// The XML line format on its own: escaping, line classes, the line reader and the ANSI conversion.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/db/db_xml.h"

using namespace std::string_literals;

namespace {

// A stream over a copy of the bytes (fmemopen keeps no copy of its own).
struct MemFile {
  std::string bytes;
  FILE* f;
  // An empty buffer opens /dev/null instead of an in-memory stream, so f is still a readable
  // stream and reports end of file at once.
  explicit MemFile(std::string b) : bytes(std::move(b)) {
    f = bytes.empty() ? fopen("/dev/null", "rb") : fmemopen(bytes.data(), bytes.size(), "rb");
  }
  ~MemFile() { fclose(f); }
};

// Calls db_xml_read_line until it returns anything other than XML_READ_LINE, keeping every line
// read before that point. When last is given, it receives the result code that stopped the loop.
std::vector<std::string> read_all(const std::string& bytes, int ansi, int* last = nullptr) {
  MemFile m(bytes);
  std::vector<std::string> lines;
  std::string line;
  int r;
  while ((r = db_xml_read_line(m.f, ansi, line)) == XML_READ_LINE) lines.push_back(line);
  if (last) *last = r;
  return lines;
}

}  // namespace

// The escape set is exactly newline, double quote, ampersand, less-than and greater-than. CR, tab,
// apostrophe, high bytes and NUL pass through unchanged. Text that already looks like an entity is
// escaped again, so "&#10;" becomes "&amp;#10;".
TEST(XmlEscape, FiveEscapesAndNothingElse) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a\nb", "a&#10;b"},
      {"\"q\"", "&quot;q&quot;"},
      {"a&b", "a&amp;b"},
      {"<tag>", "&lt;tag&gt;"},
      {"cr\rtab\tapos'", "cr\rtab\tapos'"},
      {"\xc3\xa4\xff\x01", "\xc3\xa4\xff\x01"},
      {"&#10;", "&amp;#10;"},
      {"\n\"&<>", "&#10;&quot;&amp;&lt;&gt;"},
      {"x\0y"s, "x\0y"s},
  };
  // Both directions are checked, so every escaped form must unescape back to its own input.
  for (const auto& c : cases) {
    EXPECT_EQ(db_xml_escape(c.in), c.out) << c.in;
    EXPECT_EQ(db_xml_unescape(c.out), c.in) << c.out;
  }
}

// Unescape makes one pass and decodes only the five exact, lower-case entities. Anything else
// starting with '&' is copied as it stands. For example, "&amp;amp;" yields "&amp;" and not "&",
// and "&apos;", "&#13;" and "&LT;" stay as text.
TEST(XmlEscape, UnescapeCopiesEveryOtherAmpersand) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"&", "&"},         {"a&", "a&"},           {"&am", "&am"},  {"&apos;", "&apos;"},
      {"&#13;", "&#13;"}, {"&amp;amp;", "&amp;"}, {"&&lt;", "&<"}, {"&quot&quot;", "&quot\""},
      {"&LT;", "&LT;"},
  };
  for (const auto& c : cases) EXPECT_EQ(db_xml_unescape(c.in), c.out) << c.in;
}

// A marker is found anywhere in the line, even after junk. A name needs its closing quote. Text
// needs a '>' after the name and a later '<'. Row start wins over row end, and the database line
// carries its version in text.
TEST(XmlClassify, MarkersInPrecedenceOrder) {
  struct Case {
    std::string line;
    XML_LINE_CLASS cls;
    bool has_name;
    std::string name;
    bool has_text;
    std::string text;
  } cases[] = {
      {"\t\t<QX2ServerColumn name=\"id\">57</QX2ServerColumn>", XML_LINE_COLUMN, true, "id", true, "57"},
      {"<QX2ServerColumn name=\"v\"></QX2ServerColumn>", XML_LINE_COLUMN, true, "v", true, ""},
      {"<QX2ServerColumn name=\"v\">a&lt;b", XML_LINE_COLUMN, true, "v", false, ""},  // no closing '<'
      {"<QX2ServerColumn name=\"v", XML_LINE_COLUMN, false, "", false, ""},
      {"<QX2ServerColumn name=\"v\"", XML_LINE_COLUMN, true, "v", false, ""},
      {"junk <QX2ServerColumn name=\"a\">x<y", XML_LINE_COLUMN, true, "a", true, "x"},
      // The column marker wins over every other marker in the same line.
      {"<QX2ServerRow><QX2ServerColumn name=\"a\">1</x>", XML_LINE_COLUMN, true, "a", true, "1"},
      {"\t<QX2ServerRow>", XML_LINE_ROW_START, false, "", false, ""},
      {"</QX2ServerRow><QX2ServerRow>", XML_LINE_ROW_START, false, "", false, ""},
      {"\t</QX2ServerRow>", XML_LINE_ROW_END, false, "", false, ""},
      {"<QX2ServerTable name=\"LIFT\">", XML_LINE_TABLE_START, true, "LIFT", false, ""},
      {"<QX2ServerTable name=\"LIFT", XML_LINE_TABLE_START, false, "", false, ""},
      {"<QX2ServerTable name=\"\">", XML_LINE_TABLE_START, true, "", false, ""},
      {"</QX2ServerTable><QX2ServerTable name=\"A\">", XML_LINE_TABLE_START, true, "A", false, ""},
      {"</QX2ServerTable>", XML_LINE_TABLE_END, false, "", false, ""},
      {"<QX2ServerDatabase version=\"2085033026\">", XML_LINE_DATABASE_START, false, "", true, "2085033026"},
      {"<?xml version=\"1.0\"?>", XML_LINE_XML_START, false, "", false, ""},
      {"<?xml version='1.0'?>", XML_LINE_OTHER, false, "", false, ""},
      {"</QX2ServerDatabase>", XML_LINE_OTHER, false, "", false, ""},
      {"<qx2servertable name=\"A\">", XML_LINE_OTHER, false, "", false, ""},
      {"", XML_LINE_OTHER, false, "", false, ""},
  };
  for (const auto& c : cases) {
    XML_LINE r = db_xml_classify_line(c.line);
    EXPECT_EQ(r.cls, c.cls) << c.line;
    EXPECT_EQ(r.has_name, c.has_name) << c.line;
    // Name and text are compared only when the case expects them, so their content is left open
    // when the flag is false.
    if (c.has_name) {
      EXPECT_EQ(r.name, c.name) << c.line;
    }
    EXPECT_EQ(r.has_text, c.has_text) << c.line;
    if (c.has_text) {
      EXPECT_EQ(r.text, c.text) << c.line;
    }
  }
}

// Validity rejects overlong forms, surrogates, code points above the top of the range, sequences
// cut short and lone continuation bytes. ASCII, including tab and CR, is valid.
TEST(XmlUtf8, ValidityAndAnsiConversion) {
  struct Case {
    std::string in;
    int valid;
  } cases[] = {
      {"", 1},
      {"ascii only\t\r", 1},
      {"Gr\xc3\xbc\xc3\x9f", 1},
      {"\xe2\x82\xac", 1},
      {"\xf0\x9f\x98\x80", 1},
      {"Gr\xfc\xdf", 0},        // Windows-1252 text
      {"\xc3", 0},              // cut sequence
      {"\xc0\xaf", 0},          // overlong
      {"\xe0\x80\xaf", 0},      // overlong
      {"\xed\xa0\x80", 0},      // surrogate
      {"\xf4\x90\x80\x80", 0},  // above U+10FFFF
      {"\x80", 0},              // continuation without a lead
  };
  for (const auto& c : cases) EXPECT_EQ(db_xml_is_utf8(c.in), c.valid) << c.in;

  // Spaces separate the converted bytes, so a mismatch points at one byte. The expected sequences
  // are not all the same length.
  EXPECT_EQ(db_xml_ansi_to_utf8("Gr\xfc\xdf \x80 \x81 \x9f \xa0 \xff"),
            "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xc2\x81 \xc5\xb8 \xc2\xa0 \xc3\xbf");
  // Every byte converts to valid UTF-8.
  std::string all;
  // Bytes 1 to 255; zero is left out of the string.
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(db_xml_is_utf8(db_xml_ansi_to_utf8(all)), 1);
}

// LF or CRLF ends a line, and only the one CR right before LF is removed. A last line without LF
// is still returned, and empty input gives no lines. Every case must end with XML_READ_EOF.
TEST(XmlReadLine, LineEnds) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"a\nlast", {"a", "last"}},
      {"\r\n\n", {"", ""}},
      {"a\r\r\n", {"a\r"}},  // only one CR is a line end
      {"a\rb\n", {"a\rb"}},  // a CR inside a line is data
      {"x\0y\n"s, {"x\0y"s}},
  };
  for (const auto& c : cases) {
    // Starting at -1 makes the check fail if read_all never stores a result.
    int last = -1;
    EXPECT_EQ(read_all(c.bytes, 0, &last), c.lines);
    EXPECT_EQ(last, XML_READ_EOF);
  }
}

// A 5000-byte line reads as one line, so long lines are not split.
TEST(XmlReadLine, LongLinesAndTheBound) {
  const std::string cert(5000, 'c');
  EXPECT_EQ(read_all(cert + "\r\nnext\r\n", 0), (std::vector<std::string>{cert, "next"}));

  // Exactly the bound is a line; one byte more is refused, whatever follows.
  const std::string max(DB_XML_MAX_LINE, 'x');
  // DB_XML_MAX_LINE bytes plus the newline is still accepted as one line.
  EXPECT_EQ(read_all(max + "\n", 0).size(), 1u);
  int last = -1;
  // One byte past the bound stops reading with XML_READ_TOO_LONG. The later "more" line is never
  // returned, so the reader does not resume after a refused line.
  EXPECT_TRUE(read_all("ok\n" + max + "y\nmore\n", 0, &last) == std::vector<std::string>{"ok"});
  EXPECT_EQ(last, XML_READ_TOO_LONG);
}

// With ansi set, only lines that fail the UTF-8 check are converted; valid UTF-8 and ASCII lines
// are kept as they are. With ansi zero, the raw bytes pass through.
TEST(XmlReadLine, AnsiFlagConvertsOnlyInvalidUtf8Lines) {
  const std::string bytes = "Gr\xfc\xdf\r\nGr\xc3\xbc\xc3\x9f\r\nascii\r\n";
  EXPECT_EQ(read_all(bytes, 1), (std::vector<std::string>{"Gr\xc3\xbc\xc3\x9f", "Gr\xc3\xbc\xc3\x9f", "ascii"}));
  EXPECT_EQ(read_all(bytes, 0), (std::vector<std::string>{"Gr\xfc\xdf", "Gr\xc3\xbc\xc3\x9f", "ascii"}));
}
