// Property-list codec: values, XML and binary readers, XML writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "mobrix/plist.h"
#include "testkit/allocation_count.h"
#include "testkit/process.h"

namespace mobrix::plist {
namespace {

// Prolog, doctype and opening tag in the exact form the writer emits, so a whole expected document
// can be built from a body alone.
constexpr std::string_view kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// Wraps a body between kHead and the closing tag, including its final newline; the writer tests
// compare whole strings against this, so any change to the emitted layout shows up here.
std::string doc(std::string_view body) {
  return std::string(kHead) + std::string(body) + "</plist>\n";
}

// Copies each character as one byte, so a sized string_view keeps embedded NULs.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---------------------------------------------------------------------------------------------
// A small bplist00 assembler for hand-made inputs: objects in order, then the offset table,
// then the trailer. Fields can be overridden to damage the structure on purpose.
struct Bplist {
  // Each entry is one encoded object, and its index is the object number that references and top
  // refer to.
  std::vector<Bytes> objects;
  // Any nonzero value is written into the trailer unchanged, which lets a test declare a size the
  // reader must refuse.
  std::uint8_t offset_size = 0;  // 0: smallest that fits
  // One byte per reference, so by default references can name only objects 0 through 255.
  std::uint8_t ref_size = 1;
  // When unset, the trailer states the true number of objects; setting it makes the trailer claim
  // a different count.
  std::optional<std::uint64_t> count;
  std::uint64_t top = 0;
  // When unset, the trailer points at the real table; setting it aims the reader anywhere else.
  std::optional<std::uint64_t> table_offset;
  // Applied after the real offsets are known, so one entry can point into the magic or past the
  // end; each index must be below objects.size().
  std::vector<std::pair<std::size_t, std::uint64_t>> offset_overrides;  // object -> offset

  // Lays out the 8-byte magic, the objects back to back, the offset table, then a 32-byte trailer:
  // six zero bytes, offset size, reference size, then count, top and table offset as 8-byte
  // big-endian fields. Example: objects {0xA1, 1} and {0x10, 7} sit at offsets 8 and 10, the table
  // starts at 12 with one-byte entries, and the output is 8 + 4 + 2 + 32 = 46 bytes.
  Bytes build() const {
    Bytes out = bytes_of("bplist00");
    std::vector<std::uint64_t> offsets;
    for (const auto& o : objects) {
      // The offset is taken before the object is appended, so it points at the object's first
      // byte.
      offsets.push_back(out.size());
      out.insert(out.end(), o.begin(), o.end());
    }
    for (auto [i, off] : offset_overrides) offsets[i] = off;
    const std::uint64_t table = out.size();
    std::uint8_t osize = offset_size;
    // Every object offset is below the table offset, so sizing by the table is enough: a table at
    // 12 gives one-byte entries, one at 300 gives two.
    if (osize == 0) osize = table < 256 ? 1 : table < 65536 ? 2 : 4;
    for (auto off : offsets) put(out, off, osize);
    Bytes trailer(6, 0);
    trailer.push_back(osize);
    trailer.push_back(ref_size);
    put(trailer, count.value_or(objects.size()), 8);
    put(trailer, top, 8);
    put(trailer, table_offset.value_or(table), 8);
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
  }
  // Appends the low n bytes of v, most significant first; with n = 2 and v = 0x0102 it pushes 0x01
  // then 0x02.
  static void put(Bytes& out, std::uint64_t v, std::size_t n) {
    // Fields wider than 8 bytes (damaged trailers) get zero high bytes.
    for (std::size_t i = n; i-- > 0;)
      out.push_back(i < 8 ? static_cast<std::uint8_t>(v >> (8 * i)) : 0);
  }
};

// The marker carries the length in its low nibble, so this suits strings of up to 14 characters; a
// nibble of 15 means the length follows as a separate integer, as the "negative claimed length"
// case below uses.
Bytes ascii(std::string_view s) {  // short ASCII string object
  Bytes b;
  b.push_back(static_cast<std::uint8_t>(0x50 | s.size()));
  for (char c : s) b.push_back(static_cast<std::uint8_t>(c));
  return b;
}

// ---------------------------------------------------------------------------------------------
// Values

TEST(PlistValue, IntegerKeepsSignOverWholeRange) {
  // Together these span the signed minimum and the unsigned maximum, the two ends one Integer has
  // to hold.
  const Integer min(std::numeric_limits<std::int64_t>::min());
  const Integer max(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(min.as_signed(), std::numeric_limits<std::int64_t>::min());
  // Unsigned access refuses any negative value instead of wrapping it.
  EXPECT_EQ(min.as_unsigned(), std::nullopt);
  EXPECT_EQ(max.as_unsigned(), std::numeric_limits<std::uint64_t>::max());
  // as_signed answers nullopt for any value above the int64 maximum.
  EXPECT_EQ(max.as_signed(), std::nullopt);
  EXPECT_EQ(Integer(-1).as_unsigned(), std::nullopt);
  EXPECT_EQ(Integer(-1).to_string(), "-1");
  EXPECT_EQ(max.to_string(), "18446744073709551615");
  // Equality compares the number, not the signedness of the type it was built from.
  EXPECT_EQ(Integer(5), Integer(std::uint64_t{5}));
  EXPECT_LT(min, Integer(0));
  EXPECT_LT(Integer(-1), max);
  // Ordering holds across the whole range: 2^63, beyond int64, must still sort below the unsigned
  // maximum, and the signed minimum below 0.
  EXPECT_LT(Integer(std::uint64_t{1} << 63), max);
}

TEST(PlistValue, DictionaryKeepsInsertionOrderAndReplacesInPlace) {
  Dictionary d{{"Label", "sweepio"}, {"Request", "GetValue"}};
  d.insert("Key", "DeviceName");
  // Inserting an existing key replaces the value in its original slot, so Label stays first though
  // it was inserted again last.
  d.insert("Label", "other");
  std::vector<std::string> keys;
  for (const auto& [k, v] : d) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Label", "Request", "Key"}));
  EXPECT_EQ(*d.find_string("Label"), "other");
  EXPECT_EQ(d.find("Missing"), nullptr);
  EXPECT_EQ(d.find_integer("Label"), std::nullopt);  // wrong type is "absent"
  d.insert("DeviceID", -1);
  // A stored -1 reads as absent through find_unsigned but as -1 through find_signed.
  EXPECT_EQ(d.find_unsigned("DeviceID"), std::nullopt);
  EXPECT_EQ(d.find_signed("DeviceID"), -1);
  // 2^32 needs more than 32 bits, so this checks the unsigned path keeps all 64.
  d.insert("DeviceID", std::uint64_t{4294967296});
  EXPECT_EQ(d.find_unsigned("DeviceID"), 4294967296u);
  d.erase("DeviceID");
  // Integer cannot be built from char or bool, so a bool in a Value or Dictionary initialiser
  // becomes a Boolean, never an Integer.
  static_assert(!std::is_constructible_v<Integer, char>);
  static_assert(!std::is_constructible_v<Integer, bool>);
  // erase reports whether a key was there; a second erase of the same key returns false.
  EXPECT_TRUE(d.erase("Request"));
  EXPECT_FALSE(d.erase("Request"));
  // Of Label, Request, Key and DeviceID, two were erased, leaving Label and Key.
  EXPECT_EQ(d.size(), 2u);
  // Order matters for equality.
  EXPECT_NE((Dictionary{{"A", 1}, {"B", 2}}), (Dictionary{{"B", 2}, {"A", 1}}));
}

TEST(PlistValue, AccessorsDoNotConvertBetweenTypes) {
  // The same number five as string, real and integer: each accessor answers only for its own type.
  const Value s("5");
  const Value r(5.0);
  const Value i(5);
  EXPECT_EQ(s.as_signed(), std::nullopt);
  EXPECT_EQ(r.as_unsigned(), std::nullopt);
  EXPECT_EQ(i.as_real(), std::nullopt);
  EXPECT_EQ(i.as_unsigned(), 5u);
  EXPECT_EQ(Value(true).as_bool(), true);
  EXPECT_EQ(Value(Bytes{1, 2}).as_data()->size(), 2u);
  // A default-constructed Value holds a string.
  EXPECT_EQ(Value().type(), Type::String);
}

TEST(PlistValue, DebugFormsNeverShowData) {
  EXPECT_EQ(debug_string(Value(true)), "Boolean(true)");
  EXPECT_EQ(debug_string(Value(-3)), "Integer(-3)");
  // Data shows only its length, so payload bytes never reach a log; strings are quoted with
  // escapes and containers nest their elements' forms.
  EXPECT_EQ(debug_string(Value(Bytes(16, 0xAA))), "Data(16 bytes)");
  EXPECT_EQ(debug_string(Value(Dictionary{{"A", "x\n"}, {"B", Array{1}}})),
            "Dictionary{\"A\": String(\"x\\n\"), \"B\": Array[Integer(1)]}");
  // The pretty form puts each element on its own line, indented two spaces per level.
  EXPECT_EQ(pretty_string(Value(Dictionary{{"A", Array{1, 2}}})),
            "Dictionary{\n  \"A\": Array[\n    Integer(1),\n    Integer(2)\n  ]\n}");
  EXPECT_EQ(PlistError({PlistErrorKind::DuplicateKey, "x"}).to_string(), "DuplicateKey: x");
}

// ---------------------------------------------------------------------------------------------
// XML writer

TEST(PlistXmlWriter, WritesAppleLayoutWithKeysInInsertionOrder) {
  // Keys come out in insertion order, not sorted.
  auto xml = write_xml(Dictionary{{"Label", "sweepio"}, {"Request", "GetValue"}, {"Key", "A"}});
  ASSERT_TRUE(xml) << xml.error();
  EXPECT_EQ(*xml, doc("<dict>\n"
                      "\t<key>Label</key>\n\t<string>sweepio</string>\n"
                      "\t<key>Request</key>\n\t<string>GetValue</string>\n"
                      "\t<key>Key</key>\n\t<string>A</string>\n"
                      "</dict>\n"));
}

TEST(PlistXmlWriter, IndentsNestedValuesOneTabPerLevel) {
  // Nests data, a negative integer and an empty dictionary inside a dictionary, next to an empty
  // array, a boolean and a real.
  Dictionary inner{{"pngData", Bytes{1, 2, 3}}, {"n", -7}, {"e", Dictionary{}}};
  auto xml = write_xml(Dictionary{{"Options", Array{inner, Array{}, true, 1.5}}, {"s", ""}});
  ASSERT_TRUE(xml) << xml.error();
  // Empty containers become self-closing tags while an empty string keeps an open and close pair;
  // base64 data sits on its own line at the tag's indent, the three bytes 1, 2, 3 giving four
  // characters.
  EXPECT_EQ(*xml, doc("<dict>\n"
                      "\t<key>Options</key>\n"
                      "\t<array>\n"
                      "\t\t<dict>\n"
                      "\t\t\t<key>pngData</key>\n"
                      "\t\t\t<data>\n"
                      "\t\t\tAQID\n"
                      "\t\t\t</data>\n"
                      "\t\t\t<key>n</key>\n"
                      "\t\t\t<integer>-7</integer>\n"
                      "\t\t\t<key>e</key>\n"
                      "\t\t\t<dict/>\n"
                      "\t\t</dict>\n"
                      "\t\t<array/>\n"
                      "\t\t<true/>\n"
                      "\t\t<real>1.5</real>\n"
                      "\t</array>\n"
                      "\t<key>s</key>\n"
                      "\t<string></string>\n"
                      "</dict>\n"));
}

TEST(PlistXmlWriter, EscapesMarkupAndKeepsCarriageReturns) {
  // Markup characters must be escaped in keys as well as in values.
  auto xml = write_xml(Dictionary{{"a<&>", "x & y < z > w\r\n"}});
  ASSERT_TRUE(xml);
  EXPECT_NE(xml->find("<key>a&lt;&amp;&gt;</key>"), std::string::npos);
  // The carriage return becomes a character reference because an XML reader turns a literal CR or
  // CRLF into LF; the reference survives reading, so the value comes back with \r\n intact.
  EXPECT_NE(xml->find("<string>x &amp; y &lt; z &gt; w&#13;\n</string>"), std::string::npos);
  auto back = read_xml(*xml);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back->as_dictionary()->find_string("a<&>"), "x & y < z > w\r\n");
}

TEST(PlistXmlWriter, RefusesTextXmlCannotCarry) {
  // A control character, an embedded NUL, bytes that are never valid UTF-8, an overlong encoding
  // and an encoded UTF-16 surrogate: none of these can appear in XML text.
  const std::string cases[] = {std::string("bad\x01"), std::string("nul\0x", 5),
                               std::string("\xff\xfe"), std::string("\xc0\xaf"),
                               std::string("\xed\xa0\x80")};
  for (const auto& text : cases) {
    auto xml = write_xml(Dictionary{{"k", text}});
    ASSERT_FALSE(xml) << "accepted " << debug_string(Value(text));
    EXPECT_EQ(xml.error().kind, PlistErrorKind::Unwritable);
    // The same text used as a key must be refused too.
    EXPECT_FALSE(write_xml(Dictionary{{text, 1}}));  // keys too
  }
  // A date whose seconds are NaN has no textual form.
  EXPECT_FALSE(write_xml(Value(Date{std::nan("")})));
  // Starts at one level; the loop adds kMaxDepth - 1 wrappers, so deep holds exactly kMaxDepth
  // nested arrays.
  Value deep = Array{};
  for (std::size_t i = 1; i < kMaxDepth; ++i) deep = Array{std::move(deep)};
  EXPECT_TRUE(write_xml(deep)) << "depth at the limit is written";
  // One level past the limit is refused as Unwritable, the same limit at which the reader reports
  // TooDeep.
  auto too_deep = write_xml(Array{deep});
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().kind, PlistErrorKind::Unwritable);
}

TEST(PlistXmlWriter, WritesDatesAndUids) {
  // The written date drops the fractional .9 without rounding up; a Uid is written as a one-entry
  // dictionary whose CF$UID key holds an integer.
  auto xml = write_xml(Array{Date::from_unix_seconds(1621164726.9), Uid{7}});
  ASSERT_TRUE(xml);
  EXPECT_NE(xml->find("\t<date>2021-05-16T11:32:06Z</date>\n"), std::string::npos);
  EXPECT_NE(xml->find("\t<dict>\n\t\t<key>CF$UID</key>\n\t\t<integer>7</integer>\n\t</dict>\n"),
            std::string::npos);
}

TEST(PlistXmlWriter, WritesRealsAsShortestRoundTrip) {
  // The expected texts show the rules: an integral value keeps ".0" up to 1e15 and switches to
  // exponent form at 1e16; small values use exponent form below 1e-4 with at least two exponent
  // digits; infinities are "inf" and "-inf".
  const std::pair<double, std::string_view> cases[] = {{1.0, "1.0"},
                                                       {0.1, "0.1"},
                                                       {-2.5, "-2.5"},
                                                       {1e16, "1e+16"},
                                                       {1e15, "1000000000000000.0"},
                                                       {1e-5, "1e-05"},
                                                       {0.0001, "0.0001"},
                                                       {-0.0, "-0.0"},
                                                       {1.5e300, "1.5e+300"},
                                                       {INFINITY, "inf"},
                                                       {-INFINITY, "-inf"},
                                                       {123456.789, "123456.789"}};
  for (auto [d, text] : cases) {
    auto xml = write_xml(Value(d));
    ASSERT_TRUE(xml);
    EXPECT_EQ(*xml, doc("<real>" + std::string(text) + "</real>\n")) << d;
    auto back = read_xml(*xml);
    ASSERT_TRUE(back) << back.error();
    // -0.0 compares equal to 0.0, so the sign bit is checked on its own to prove negative zero
    // survives.
    EXPECT_EQ(std::signbit(*back->as_real()), std::signbit(d));
    // Every case must read back to the identical double.
    EXPECT_EQ(*back->as_real(), d);
  }
}

// ---------------------------------------------------------------------------------------------
// XML reader

TEST(PlistXmlReader, ReadsEveryTypeAndForm) {
  // One dictionary holding each accepted spelling: hex integers with either prefix case, the int64
  // minimum, padded and signed integers, exponent and infinity reals, <false></false> beside
  // <false/>, a date without time, base64 split by whitespace, empty elements, named and numeric
  // references with CDATA, and a comment and processing instruction between entries.
  const std::string text =
      doc("<dict>\n"
          "<key>i</key><integer>42</integer>\n"
          "<key>hex</key><integer>0x1F</integer>\n"
          "<key>HEX</key><integer>0XfF</integer>\n"
          "<key>neg</key><integer>-9223372036854775808</integer>\n"
          "<key>max</key><integer> 18446744073709551615 </integer>\n"
          "<key>minus0</key><integer>-0</integer>\n"
          "<key>plus</key><integer>+5</integer>\n"
          "<key>r</key><real>1e3</real>\n"
          "<key>ninf</key><real>-infinity</real>\n"
          "<key>t</key><true/><key>f</key><false></false>\n"
          "<key>d</key><date>2021-05-16T11:32:06Z</date>\n"
          "<key>day</key><date>2001-01-02Z</date>\n"
          "<key>data</key><data>\n\tAAEC\n\tAw==\n\t</data>\n"
          "<key>nodata</key><data></data>\n"
          "<key>es</key><string/>\n"
          "<key>ed</key><dict/><key>ea</key><array/>\n"
          "<key>ent</key><string>&lt;&amp;&gt;&#x41;&#66;&quot;<![CDATA[<x>]]></string>\n"
          "<!-- a comment --><?pi ignored?>\n"
          "</dict>\n");
  auto v = read_xml(text);
  ASSERT_TRUE(v) << v.error();
  const Dictionary& d = *v->as_dictionary();
  EXPECT_EQ(d.find_integer("i"), Integer(42));
  EXPECT_EQ(d.find_integer("hex"), Integer(31));
  EXPECT_EQ(d.find_integer("HEX"), Integer(255));
  EXPECT_EQ(d.find("neg")->as_signed(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(d.find("max")->as_unsigned(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(d.find_integer("minus0"), Integer(0));
  // "-0" must give an Integer that is not negative, so it behaves exactly like 0.
  EXPECT_FALSE(d.find_integer("minus0")->is_negative());
  EXPECT_EQ(d.find_integer("plus"), Integer(5));
  EXPECT_EQ(d.find("r")->as_real(), 1000.0);
  EXPECT_EQ(d.find("ninf")->as_real(), -INFINITY);
  EXPECT_EQ(d.find_bool("t"), true);
  EXPECT_EQ(d.find_bool("f"), false);
  EXPECT_EQ(d.find("d")->as_date()->unix_seconds(), 1621164726.0);
  // A date without a time means midnight; this one lies one day after the point seconds_since_2001
  // counts from, hence 86400.
  EXPECT_EQ(d.find("day")->as_date()->seconds_since_2001, 86400.0);
  EXPECT_EQ(*d.find_data("data"), (Bytes{0, 1, 2, 3}));
  EXPECT_TRUE(d.find_data("nodata")->empty());
  EXPECT_EQ(*d.find_string("es"), "");
  EXPECT_TRUE(d.find_dictionary("ed")->empty());
  EXPECT_TRUE(d.find_array("ea")->empty());
  // The references and the CDATA section decode to <&>, A, B, a quote and the literal <x>.
  EXPECT_EQ(*d.find_string("ent"), "<&>AB\"<x>");
}

TEST(PlistXmlReader, AcceptsBareRootAndOtherEncodings) {
  // A document with no declaration and no <plist> wrapper is read as its single root value.
  auto bare = read_xml("<array><string>x</string></array>");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(*bare, Value(Array{"x"}));
  // Text in the declared encoding is converted to UTF-8: the single byte 0xE9 becomes the two
  // bytes C3 A9.
  auto latin1 = read_xml("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><string>\xe9</string>");
  ASSERT_TRUE(latin1) << latin1.error();
  EXPECT_EQ(*latin1->as_string(), "\xc3\xa9");
}

// One refusal case: a label for failure messages, the input, and the kind it must fail with.
struct BadXml {
  const char* name;
  std::string text;
  PlistErrorKind kind;
};

// Builds depth nested empty arrays; depth 3 gives three opening tags followed by three closing
// ones.
std::string nested(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "<array>";
  for (std::size_t i = 0; i < depth; ++i) s += "</array>";
  return s;
}

TEST(PlistXmlReader, RefusesMalformedInput) {
  using K = PlistErrorKind;
  // Kinds separate causes: structure errors are Malformed, repeated keys DuplicateKey, anything
  // after the root TrailingData, nesting past kMaxDepth TooDeep, and any DOCTYPE internal subset,
  // even an empty one, ForbiddenEntity. An unknown entity counts as ForbiddenEntity only under a
  // DOCTYPE; without one it is merely Malformed.
  const BadXml cases[] = {
      {"empty", "", K::Malformed},
      {"only space", " \n\t", K::Malformed},
      {"not xml", "hello", K::Malformed},
      {"unclosed", doc("<dict>"), K::Malformed},
      {"mismatched", "<plist><dict></array></plist>", K::Malformed},
      {"empty plist", doc(""), K::Malformed},
      {"two values", doc("<string>a</string><string>b</string>"), K::Malformed},
      {"key without value", doc("<dict><key>a</key></dict>"), K::Malformed},
      {"value without key", doc("<dict><string>a</string></dict>"), K::Malformed},
      {"two keys", doc("<dict><key>a</key><key>b</key><true/></dict>"), K::Malformed},
      {"key in array", doc("<array><key>a</key></array>"), K::Malformed},
      {"key at top", doc("<key>a</key>"), K::Malformed},
      {"duplicate key", doc("<dict><key>a</key><true/><key>a</key><false/></dict>"),
       K::DuplicateKey},
      {"duplicate nested key",
       doc("<dict><key>x</key><dict><key>Status</key><string>A</string>"
           "<key>Status</key><string>B</string></dict></dict>"),
       K::DuplicateKey},
      {"element after root", doc("<dict/>") + "<dict/>", K::TrailingData},
      {"text after root", doc("<dict/>") + "junk", K::TrailingData},
      {"text in dict", doc("<dict>oops<key>a</key><true/></dict>"), K::Malformed},
      {"text in array", doc("<array>1</array>"), K::Malformed},
      {"text in plist", "<plist>x<dict/></plist>", K::Malformed},
      {"unknown element", doc("<dict><key>a</key><foo/></dict>"), K::Malformed},
      {"element in string", doc("<string>a<b/></string>"), K::Malformed},
      {"nested plist", doc("<array><plist/></array>"), K::Malformed},
      {"plist inside array root", "<array><plist><true/></plist></array>", K::Malformed},
      {"content in true", doc("<true>yes</true>"), K::Malformed},
      {"integer words", doc("<integer>12a</integer>"), K::Malformed},
      {"integer empty", doc("<integer></integer>"), K::Malformed},
      {"integer bare hex prefix", doc("<integer>0x</integer>"), K::Malformed},
      {"integer double sign", doc("<integer>--1</integer>"), K::Malformed},
      {"integer 2^64", doc("<integer>18446744073709551616</integer>"), K::Malformed},
      {"integer -2^63-1", doc("<integer>-9223372036854775809</integer>"), K::Malformed},
      {"integer real", doc("<integer>1.5</integer>"), K::Malformed},
      {"real words", doc("<real>one</real>"), K::Malformed},
      {"real empty", doc("<real/>"), K::Malformed},
      {"date month 13", doc("<date>2021-13-01T00:00:00Z</date>"), K::Malformed},
      {"date feb 29", doc("<date>2021-02-29T00:00:00Z</date>"), K::Malformed},
      {"date year 0", doc("<date>0000-01-01T00:00:00Z</date>"), K::Malformed},
      {"date without Z", doc("<date>2021-05-16T11:32:06</date>"), K::Malformed},
      {"date junk", doc("<date>2021-05-16T11:32:06Zx</date>"), K::Malformed},
      {"base64 bad char", doc("<data>AA!A</data>"), K::Malformed},
      {"base64 after padding", doc("<data>AA==AA</data>"), K::Malformed},
      {"base64 lone sextet", doc("<data>AAAAA</data>"), K::Malformed},
      {"billion laughs",
       "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"aaaaaaaaaa\">"
       "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]><plist><string>&b;</string></plist>",
       K::ForbiddenEntity},
      {"external entity",
       "<!DOCTYPE plist [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><plist><string>&x;</string>"
       "</plist>",
       K::ForbiddenEntity},
      {"empty internal subset", "<!DOCTYPE plist []><plist><true/></plist>", K::ForbiddenEntity},
      {"undefined entity", doc("<string>&nope;</string>"), K::ForbiddenEntity},
      {"undefined entity no doctype", "<plist><string>&nope;</string></plist>", K::Malformed},
      {"too deep", doc(nested(kMaxDepth + 1)), K::TooDeep},
      {"nul byte", doc("<string>a\0b</string>").replace(kHead.size() + 9, 1, std::string(1, '\0')),
       K::Malformed},
  };
  // Each input must fail with exactly its listed kind. The NUL case is patched in with replace
  // because a string literal ends at its first NUL; the NUL lands nine characters into the body,
  // just after "<string>a".
  for (const auto& c : cases) {
    auto v = read_xml(c.text);
    // gtest evaluates the streamed message only when the assertion fails, so *v is dereferenced
    // only when a value was wrongly read.
    ASSERT_FALSE(v) << c.name << " was accepted as " << debug_string(*v);
    EXPECT_EQ(v.error().kind, c.kind) << c.name << ": " << v.error();
  }
}

TEST(PlistXmlReader, AcceptsNestingUpToTheLimit) {
  // Exactly kMaxDepth levels must be accepted.
  auto v = read_xml(doc(nested(kMaxDepth)));
  ASSERT_TRUE(v) << v.error();
  const Value* p = &*v;
  std::size_t depth = 0;
  // Follows the first element down each level; the innermost array is empty, which ends the walk
  // after counting every array.
  while (const Array* a = p->as_array()) {
    ++depth;
    if (a->empty()) break;
    p = &(*a)[0];
  }
  EXPECT_EQ(depth, kMaxDepth);
}

// One value cap for both forms: an array of n trues is n + 1 values, a dictionary of k
// entries 2k + 1 (its keys count).
TEST(PlistReaders, OneValueCapForXmlAndBinary) {
  // Builds one array holding n <true/> elements.
  auto xml_array = [](std::size_t n) {
    std::string body = "<array>";
    for (std::size_t i = 0; i < n; ++i) body += "<true/>";
    return doc(body + "</array>");
  };
  auto xml_dict = [](std::size_t k) {
    std::string body = "<dict>";
    // Keys are decimal indices, so none repeat.
    for (std::size_t i = 0; i < k; ++i) body += "<key>" + std::to_string(i) + "</key><true/>";
    return doc(body + "</dict>");
  };
  // Marker 0xAF says the element count follows as an integer object, here 0x12, a four-byte
  // integer, then n one-byte references to object 1. Each shared reference still counts as a
  // value, so this form also yields n + 1.
  auto binary_array = [](std::size_t n) {  // n references to one shared true
    Bplist b;
    b.ref_size = 1;
    Bytes array{0xAF, 0x12};
    Bplist::put(array, n, 4);
    array.insert(array.end(), n, 1);
    b.objects = {array, {0x09}};
    return b.build();
  };
  // The array plus its n elements make exactly kMaxValues values.
  const std::size_t n = kMaxValues - 1;
  // 2k + 1 never exceeds kMaxValues, and one more entry adds two values, which passes the cap
  // whether kMaxValues is odd or even.
  const std::size_t k = (kMaxValues - 1) / 2;
  // over adds one element or entry, turning the at-the-cap input into one just past it.
  for (bool over : {false, true}) {
    const auto xml_a = read_xml(xml_array(n + over));
    const auto xml_d = read_xml(xml_dict(k + over));
    const auto bin_a = read(binary_array(n + over));
    for (const auto* r : {&xml_a, &xml_d, &bin_a}) {
      if (!over) {
        EXPECT_TRUE(*r) << r->error();
      } else {
        ASSERT_FALSE(*r) << "one value over the cap was accepted";
        EXPECT_EQ(r->error().kind, PlistErrorKind::LimitExceeded) << r->error();
      }
    }
  }
}

TEST(PlistXmlReader, RoundTripsWhatTheWriterWrites) {
  // Covers integer extremes, data of several sizes, multi-byte UTF-8, leading and trailing spaces,
  // tabs and newlines, an empty key over deep nesting, and reals and a date that must round-trip
  // exactly.
  const Value values[] = {
      Dictionary{{"Label", "x"}, {"Request", "StartService"}, {"Service", "com.apple.x"}},
      Array{Integer(std::numeric_limits<std::int64_t>::min()),
            Integer(std::numeric_limits<std::uint64_t>::max()), 0, -1},
      Array{Bytes(200, 0x5A), Bytes{}, Bytes{0xFF}},
      Array{"\xf0\x9f\x98\x80 \xc3\xa9", "  spaced  ", "tab\tnew\nline", ""},
      Dictionary{{"", Dictionary{{"deep", Array{Value(Array{Value(Array{Dictionary{}})})}}}}},
      Array{true, false, 0.1, -1e-300, Date{12345.0}},
  };
  for (const auto& value : values) {
    auto xml = write_xml(value);
    ASSERT_TRUE(xml) << xml.error();
    // read chooses the form itself, so XML without the binary magic must reach the XML reader.
    auto back = read(*xml);
    ASSERT_TRUE(back) << back.error() << "\n" << *xml;
    EXPECT_EQ(*back, value) << *xml;
  }
}

TEST(PlistRead, DetectsFormAndRequiresDictionaryWhenAsked) {
  EXPECT_EQ(read("").error().kind, PlistErrorKind::Malformed);
  // The document parses, but read_dictionary refuses any root that is not a dictionary.
  EXPECT_EQ(read_dictionary(doc("<array/>")).error().kind, PlistErrorKind::WrongRootType);
  auto d = read_dictionary(doc("<dict><key>A</key><integer>1</integer></dict>"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->find_integer("A"), Integer(1));
  // A binary body is recognised by its magic, whatever follows.
  EXPECT_EQ(read("bplist00").error().kind, PlistErrorKind::Malformed);
}

// ---------------------------------------------------------------------------------------------
// Binary reader

TEST(PlistBinaryReader, ReadsHandMadeObjects) {
  // The dictionary's four key references come first, then the four value references, so key 1
  // pairs with value 2, key 3 with 4, and so on.
  Bplist b;
  // 0: dict {1: 2, 3: 4, 5: 6, 7: 8}
  b.objects.push_back({0xD4, 1, 3, 5, 7, 2, 4, 6, 8});
  b.objects.push_back(ascii("u16"));
  // 16-byte integer 2^64-1
  Bytes big{0x14};
  big.insert(big.end(), 8, 0x00);
  big.insert(big.end(), 8, 0xFF);
  b.objects.push_back(big);
  b.objects.push_back(ascii("neg"));
  b.objects.push_back({0x13, 0x80, 0, 0, 0, 0, 0, 0, 0});  // -2^63
  b.objects.push_back(ascii("str"));
  b.objects.push_back({0x62, 0xD8, 0x3D, 0xDE, 0x00});  // UTF-16BE U+1F600
  b.objects.push_back(ascii("uid"));
  // A two-byte UID whose bytes are read high first, giving 0x0102.
  b.objects.push_back({0x81, 0x01, 0x02});
  auto v = read(b.build());
  ASSERT_TRUE(v) << v.error();
  const Dictionary& d = *v->as_dictionary();
  EXPECT_EQ(d.find("u16")->as_unsigned(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(d.find("neg")->as_signed(), std::numeric_limits<std::int64_t>::min());
  // The surrogate pair is joined into one code point and stored as four UTF-8 bytes.
  EXPECT_EQ(*d.find_string("str"), "\xf0\x9f\x98\x80");
  EXPECT_EQ(d.find("uid")->as_uid(), Uid{0x0102});
}

struct BadBinary {
  const char* name;
  Bytes bytes;
  PlistErrorKind kind;
};

// Two-byte references written high byte first allow chains longer than 255 objects; depth 3 gives
// [[[]]].
Bytes chain(std::size_t depth) {  // object i = [i+1], the last an empty array
  Bplist b;
  b.ref_size = 2;
  for (std::size_t i = 0; i + 1 < depth; ++i) {
    b.objects.push_back(
        {0xA1, static_cast<std::uint8_t>((i + 1) >> 8), static_cast<std::uint8_t>(i + 1)});
  }
  b.objects.push_back({0xA0});
  return b.build();
}

// "bplist00", one object (true), then `count` offsets that all name it: every offset is valid,
// yet there are far more objects than bytes before the table.
Bytes offsets_naming_one_object(std::uint64_t count, std::uint8_t ref_size) {
  // Byte 8 is the true object, so every table entry is 8; the table starts at byte 9, and the
  // trailer declares one-byte offsets, count entries and top 0. With count 200 the file claims 200
  // objects while only one byte lies between the magic and the table.
  Bytes b = bytes_of("bplist00");
  b.push_back(0x09);
  b.insert(b.end(), count, 8);
  Bytes trailer(6, 0);
  trailer.push_back(1);
  trailer.push_back(ref_size);
  Bplist::put(trailer, count, 8);
  Bplist::put(trailer, 0, 8);
  Bplist::put(trailer, 9, 8);
  b.insert(b.end(), trailer.begin(), trailer.end());
  return b;
}

Bytes objects_over_the_value_cap() {  // one-byte objects, never referred to
  Bplist b;
  // Three-byte references are set so the count is not refused for exceeding what references can
  // address, leaving the value cap as the check that fires.
  b.ref_size = 3;
  b.objects.assign(kMaxValues + 1, Bytes{0x09});
  return b.build();
}

TEST(PlistBinaryReader, RefusesDamagedInput) {
  using K = PlistErrorKind;
  // Every damaged case starts from a valid pair, an array holding one reference to the one-byte
  // integer 7, and mutates it before building.
  auto with = [](auto change) {
    Bplist b;
    b.objects.push_back({0xA1, 1});
    b.objects.push_back({0x10, 7});
    change(b);
    return b.build();
  };
  Bytes dup_keys = [] {
    // A dictionary whose two key references both name the same string object.
    Bplist b;
    b.objects = {{0xD2, 1, 1, 2, 2}, ascii("a"), {0x09}};
    return b.build();
  }();
  Bytes dup_keys_distinct_objects = [] {
    // One key is ASCII "a", the other a one-unit UTF-16 "a": duplicates are judged by decoded
    // text, not by object number.
    Bplist b;
    b.objects = {{0xD2, 1, 2, 3, 3}, ascii("a"), {0x61, 0x00, 'a'}, {0x09}};
    return b.build();
  }();
  Bytes bomb = [] {  // object i = [i+1, i+1]: 2^40 values if expanded
    // 41 objects, each array naming the next one twice; following the references would meet 2^40
    // values, so the value cap refuses it.
    Bplist b;
    for (std::uint8_t i = 0; i < 40; ++i)
      b.objects.push_back({0xA2, std::uint8_t(i + 1), std::uint8_t(i + 1)});
    b.objects.push_back({0x09});
    return b.build();
  }();
  // Refused, and before memory is reserved: see RefusesAHostileCountBeforeReservingMemory.
  Bytes one_object_many_offsets = offsets_naming_one_object(200, 1);
  Bytes objects_over_cap = objects_over_the_value_cap();
  Bytes truncated = with([](Bplist&) {});
  // Dropping the last byte cuts into the trailer, which must be present in full.
  truncated.resize(truncated.size() - 1);
  const BadBinary cases[] = {
      {"header only", bytes_of("bplist00"), K::Malformed},
      {"truncated trailer", truncated, K::Malformed},
      {"self cycle", with([](Bplist& b) {
         // The array names itself; like the reference bomb, a cycle must end in LimitExceeded
         // instead of never returning.
         b.objects[0] = {0xA1, 0};
       }),
       K::LimitExceeded},
      {"two-object cycle", with([](Bplist& b) {
         // The array leads to a dictionary whose value leads back to object 0.
         b.objects = {{0xA1, 1}, {0xD1, 2, 0}, ascii("k")};
       }),
       K::LimitExceeded},
      {"reference past count", with([](Bplist& b) {
         // Only objects 0 and 1 exist.
         b.objects[0] = {0xA1, 9};
       }),
       K::Malformed},
      {"top past count", with([](Bplist& b) { b.top = 2; }), K::Malformed},
      {"zero objects", with([](Bplist& b) { b.count = 0; }), K::Malformed},
      {"huge object count", with([](Bplist& b) { b.count = std::uint64_t{1} << 60; }),
       K::Malformed},
      {"count over ref size", with([](Bplist& b) { b.count = 300; }), K::Malformed},
      {"table past end", with([](Bplist& b) { b.table_offset = 1000; }), K::Malformed},
      {"table in header", with([](Bplist& b) { b.table_offset = 3; }), K::Malformed},
      {"table offset wraps", with([](Bplist& b) { b.table_offset = ~std::uint64_t{0} - 4; }),
       K::Malformed},
      {"object offset past end", with([](Bplist& b) {
         // Offset 200 lies past the whole 46-byte file.
         b.offset_overrides = {{1, 200}};
       }),
       K::Malformed},
      {"object offset in header", with([](Bplist& b) {
         // Offset 2 falls inside the eight magic bytes.
         b.offset_overrides = {{1, 2}};
       }),
       K::Malformed},
      {"offset size 0", with([](Bplist& b) { b.offset_size = 9; }), K::Malformed},
      {"ref size 0", with([](Bplist& b) { b.ref_size = 0; }), K::Malformed},
      {"huge claimed array count", with([](Bplist& b) {
         // The count follows as an 8-byte integer just under 2^63, far more references than bytes
         // remain.
         b.objects[0] = {0xAF, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1};
       }),
       K::Malformed},
      {"huge claimed data length",
       with([](Bplist& b) { b.objects[1] = {0x4F, 0x12, 0xFF, 0xFF, 0xFF, 0xF0}; }), K::Malformed},
      {"negative claimed length", with([](Bplist& b) {
         // Eight 0xFF bytes read as -1 when taken as signed, and no length may be negative.
         b.objects[1] = {0x5F, 0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
       }),
       K::Malformed},
      {"length marker not integer",
       with([](Bplist& b) { b.objects[1] = {0x5F, 0x22, 0, 0, 0, 0}; }), K::Malformed},
      {"string past end", with([](Bplist& b) {
         // Claims 14 characters with only one present.
         b.objects[1] = {0x5E, 'a'};
       }),
       K::Malformed},
      {"integer past end", with([](Bplist& b) {
         // The marker asks for an 8-byte integer but only two bytes follow.
         b.objects[1] = {0x13, 1, 2};
       }),
       K::Malformed},
      {"integer size 32", with([](Bplist& b) {
         // A low nibble of 5 would mean a 32-byte integer, wider than the 16 bytes accepted above.
         b.objects[1] = {0x15, 0};
       }),
       K::Malformed},
      {"128-bit integer 2^64", with([](Bplist& b) {
         // The high eight bytes hold 1, making 2^64, which no Integer can hold.
         Bytes o{0x14};
         o.insert(o.end(), 7, 0);
         o.push_back(1);
         o.insert(o.end(), 8, 0);
         b.objects[1] = o;
       }),
       K::Malformed},
      {"non-ASCII in ASCII string", with([](Bplist& b) {
         // An ASCII string may hold only bytes below 0x80.
         b.objects[1] = {0x51, 0xE9};
       }),
       K::Malformed},
      {"lone high surrogate", with([](Bplist& b) {
         // The first half of a surrogate pair with nothing after it.
         b.objects[1] = {0x61, 0xD8, 0x3D};
       }),
       K::Malformed},
      {"lone low surrogate", with([](Bplist& b) {
         // The second half of a pair with no first half before it.
         b.objects[1] = {0x61, 0xDE, 0x00};
       }),
       K::Malformed},
      {"null object", with([](Bplist& b) { b.objects[1] = {0x00}; }), K::Malformed},
      {"set object", with([](Bplist& b) { b.objects[1] = {0xC0}; }), K::Malformed},
      {"bad real size", with([](Bplist& b) {
         // A low nibble of 1 asks for a two-byte real, which is refused.
         b.objects[1] = {0x21, 0, 0};
       }),
       K::Malformed},
      {"wide UID", with([](Bplist& b) { b.objects[1] = Bytes(17, 0x8F); }), K::Malformed},
      {"dict key not string", with([](Bplist& b) {
         // The dictionary's key names object 1, an integer.
         b.objects = {{0xD1, 1, 1}, {0x10, 1}};
       }),
       K::Malformed},
      {"duplicate key (shared object)", dup_keys, K::DuplicateKey},
      {"duplicate key (ASCII and UTF-16)", dup_keys_distinct_objects, K::DuplicateKey},
      {"reference bomb", bomb, K::LimitExceeded},
      {"offsets all naming one object", one_object_many_offsets, K::Malformed},
      {"object count over the value cap", objects_over_cap, K::LimitExceeded},
      {"too deep", chain(kMaxDepth + 1), K::TooDeep},
  };
  for (const auto& c : cases) {
    auto v = read(c.bytes);
    ASSERT_FALSE(v) << c.name << " was accepted as " << debug_string(*v);
    EXPECT_EQ(v.error().kind, c.kind) << c.name << ": " << v.error();
  }
  // chain(kMaxDepth) must read while chain(kMaxDepth + 1) fails as TooDeep.
  EXPECT_TRUE(read(chain(kMaxDepth))) << "nesting at the limit is fine";
}

// The object count in the trailer sizes the reader's tables, one entry per object: a count
// that cannot be true must be refused before they exist, or a frame the size of a phone
// reply reserves twenty times its size. Refusing costs an error message, whatever the count.
TEST(PlistBinaryReader, RefusesAHostileCountBeforeReservingMemory) {
  using K = PlistErrorKind;
  const struct {
    const char* name;
    Bytes bytes;
    // Some inputs trip both checks, so either kind passes.
    std::vector<PlistErrorKind> kinds;  // either, where both checks tell
  } cases[] = {
      // Under the value cap, so only the bytes before the offset table can tell.
      {"offsets naming one object, up to the value cap",
       offsets_naming_one_object(kMaxValues, 3),
       {K::Malformed}},
      // Real objects, one byte each: only the value cap can tell.
      {"objects beyond the value cap", objects_over_the_value_cap(), {K::LimitExceeded}},
      // Both tell: a frame of the largest size a phone's service may send.
      {"a 32 MiB frame of offsets naming one object",
       offsets_naming_one_object((std::uint64_t{32} << 20) - 64, 4),
       {K::Malformed, K::LimitExceeded}},
  };
  for (const auto& c : cases) {
    // Counts bytes allocated from construction until stop, so only the read itself is measured.
    testkit::AllocationCount reserved;
    auto v = read(c.bytes);
    reserved.stop();
    ASSERT_FALSE(v) << c.name << " was accepted";
    EXPECT_NE(std::find(c.kinds.begin(), c.kinds.end(), v.error().kind), c.kinds.end())
        << c.name << ": " << v.error();
    // 64 KiB is far below one byte per claimed object in the 32 MiB case, so any table sized by
    // the trailer's count would fail here.
    EXPECT_LT(reserved.bytes(), std::size_t{64} << 10)
        << c.name << ": " << reserved.bytes() << " bytes reserved for an input of "
        << c.bytes.size() << " bytes";
  }
}

// ---------------------------------------------------------------------------------------------
// Against Python's plistlib (the fixtures are made at test time)

// Keep in step with RICH in make_fixtures.py.
Value rich_value() {
  // Bytes 0 through 99 in order.
  Bytes hundred(100);
  for (int i = 0; i < 100; ++i) hundred[i] = static_cast<std::uint8_t>(i);
  // Zebra before Apple checks that readers keep order, since Dictionary equality depends on it.
  // Each pair in Small straddles a width boundary: 255 and 256, 65535 and 65536, 0xFFFFFFFF and
  // 2^32.
  return Dictionary{
      {"Label", "sweepio"},
      {"Request", "GetValue"},
      {"Zebra", 1},
      {"Apple", -1},
      {"Min", std::numeric_limits<std::int64_t>::min()},
      {"Max", std::numeric_limits<std::uint64_t>::max()},
      {"Big", std::uint64_t{1} << 63},
      {"Small",
       Array{0, 1, 255, 256, 65535, 65536, std::uint64_t{0xFFFFFFFF}, std::uint64_t{1} << 32, -2}},
      {"Reals", Array{1.5, 0.1, -2.0, 1e100, 1e-7, 1e16, 123456.789, 0.0001}},
      {"Yes", true},
      {"No", false},
      {"When", Date::from_unix_seconds(1621164726.0)},
      {"Bytes", hundred},
      {"Empty", Bytes{}},
      {"EmptyDict", Dictionary{}},
      {"EmptyArray", Array{}},
      {"EmptyString", ""},
      {"Escapes", "a & b < c > d \"q\" 'a'"},
      {"Unicode", "h\xc3\xa9llo w\xc3\xb6rld \xe2\x9c\x93 \xf0\x9f\x98\x80"},
      {"Nested",
       Dictionary{{"Inner", Dictionary{{"Deep", Array{Dictionary{{"x", Bytes{0, 1}}},
                                                      Array{Value(Array{})}, "Label"}}}}}},
  };
}

// SetUp locates the fixture script and interpreter and makes a temporary directory named by
// process id; run_python runs the script on that directory and returns its standard output, file
// reads one output back, and TearDown removes the directory.
class PlistAgainstPython : public ::testing::Test {
 protected:
  void SetUp() override {
    script_ = std::filesystem::path(testkit::source_dir()) / "mobrix/plist/test/make_fixtures.py";
    python_ = testkit::python();
    dir_ = std::filesystem::temp_directory_path() /
           ("mobrix_plist_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during teardown.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string run_python() {
    // Each argument is single-quoted for the shell, so spaces in paths stay in one argument.
    const std::string cmd = "'" + python_ + "' '" + script_.string() + "' '" + dir_.string() + "'";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[256];
      while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      // A nonzero exit status fails the test, but the collected output is still returned.
      EXPECT_EQ(::pclose(p), 0) << cmd;
    } else {
      ADD_FAILURE() << "cannot run " << cmd;
    }
    return out;
  }
  std::string file(const char* name) {
    // Binary mode keeps bytes unchanged for the exact comparisons below.
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::filesystem::path script_, dir_;
  std::string python_;
};

TEST_F(PlistAgainstPython, WriterOutputEqualsPlistlibByteForByte) {
  // The first run creates the fixture files this test compares against.
  run_python();
  auto ours = write_xml(rich_value());
  ASSERT_TRUE(ours) << ours.error();
  EXPECT_EQ(*ours, file("rich.xml"));
  // The second run is expected to report "ours: equal" for the file written here.
  std::ofstream(dir_ / "ours.xml", std::ios::binary) << *ours;
  EXPECT_NE(run_python().find("ours: equal"), std::string::npos);
}

TEST_F(PlistAgainstPython, ReadsPlistlibXmlAndBinaryAsTheSameValue) {
  run_python();
  const Value expected = rich_value();
  auto from_xml = read(file("rich.xml"));
  ASSERT_TRUE(from_xml) << from_xml.error();
  EXPECT_EQ(*from_xml, expected);
  const std::string binary = file("rich.bplist");
  // Confirms the fixture is binary, so read takes the binary path.
  ASSERT_EQ(binary.substr(0, 8), "bplist00");
  auto from_binary = read(binary);
  ASSERT_TRUE(from_binary) << from_binary.error();
  EXPECT_EQ(*from_binary, expected) << pretty_string(*from_binary);

  // The small fixture must hold a dictionary, hence read_dictionary.
  auto small = read_dictionary(file("small.bplist"));
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(*small,
            (Dictionary{{"Key", "ProductVersion"}, {"Request", "GetValue"}, {"Value", "17.5.1"}}));
}

TEST_F(PlistAgainstPython, TruncatedPlistlibBinaryIsRefusedAtEveryLength) {
  run_python();
  const std::string binary = file("rich.bplist");
  ASSERT_GT(binary.size(), 40u);
  // Every prefix from empty to one byte short must fail, whichever reader it reaches.
  for (std::size_t n = 0; n < binary.size(); ++n) {
    auto v = read(std::string_view(binary).substr(0, n));
    EXPECT_FALSE(v) << "accepted a prefix of " << n << " bytes";
  }
}

}  // namespace
}  // namespace mobrix::plist
