// Query decoding, the integer and hexadecimal readers, and the submission record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http_server/request_params.hpp"

namespace {

using http_server::queryPairsType;

// On overflow the value is clamped to the limit on the side of the sign and Ok is false. Once the
// digits pass the unsigned 32-bit range, reading stops, so trailing junk no longer zeroes the
// value. "4294967295x" still fits that range, so reading reaches the 'x' and gives 0.
TEST(ReadInt32, SignsDigitsAndOverflow) {
  struct Case {
    std::string text;
    int32_t value;
    bool ok;
  };
  // Leading zeros and a single sign are allowed; any other character, including a space, a NUL or
  // a non-ASCII digit, makes the value 0.
  const Case cases[] = {
      {"0", 0, true},
      {"17", 17, true},
      {"+7", 7, true},
      {"007", 7, true},
      {"-0", 0, true},
      {"-5", -5, true},
      {"000000000000000000000065534", 65534, true},
      {"2147483647", 2147483647, true},
      {"-2147483648", -2147483647 - 1, true},
      // No number at all.
      {"", 0, false},
      {"+", 0, false},
      {"-", 0, false},
      {"+-5", 0, false},
      {" 5", 0, false},
      {"5 ", 0, false},
      {"1_000", 0, false},
      {"1e3", 0, false},
      {"0x10", 0, false},
      {"5.0", 0, false},
      {"\xd9\xa3", 0, false}, // a non-ASCII digit
      {std::string("5\0", 2), 0, false},
      // Beyond the signed range once all digits are read.
      {"2147483648", 2147483647, false},
      {"4294967295", 2147483647, false},
      {"-2147483649", -2147483647 - 1, false},
      {"-4294967295", -2147483647 - 1, false},
      // Beyond the unsigned range: reading stops, so what follows no longer matters.
      {"4294967296", 2147483647, false},
      {"123456789012", 2147483647, false},
      {"-123456789012", -2147483647 - 1, false},
      {"4294967296x", 2147483647, false},
      {"-4294967296.5", -2147483647 - 1, false},
      {"4294967295x", 0, false},
      {"99999999999999999999999999999999999999", 2147483647, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    http_server::intReadType got = http_server::readInt32(c.text);
    EXPECT_EQ(got.Value, c.value);
    EXPECT_EQ(got.Ok, c.ok);
  }
}

// '+' becomes a space, %XX escapes accept either case, and the first '=' splits name from value. A
// name with no '=' gets an empty value, empty segments between '&' are skipped, and duplicate
// names are kept in order.
TEST(DecodeQuery, FormRules) {
  struct Case {
    std::string raw;
    queryPairsType want;
  };
  const Case cases[] = {
      {"", {}},
      {"code=17&idCpu=ab", {{"code", "17"}, {"idCpu", "ab"}}},
      {"a=1=2", {{"a", "1=2"}}},
      {"a", {{"a", ""}}},
      {"a=", {{"a", ""}}},
      {"=v", {{"", "v"}}},
      {"&&a=1&&", {{"a", "1"}}},
      {"a=x+y&b+c=%20", {{"a", "x y"}, {"b c", " "}}},
      {"a=%2B%2b%3d", {{"a", "++="}}},
      {"a=%41%4a%4A", {{"a", "AJJ"}}},
      {"a=%00", {{"a", std::string(1, '\0')}}},
      {"a=%ff%fe", {{"a", "\xff\xfe"}}},
      {"a=\xff", {{"a", "\xff"}}},
      {"a=%3B", {{"a", ";"}}},
      // Malformed escapes drop the whole pair, in the name as in the value.
      {"a=%zz&b=2", {{"b", "2"}}},
      {"a=%4&b=2", {{"b", "2"}}},
      {"a=1%&b=2", {{"b", "2"}}},
      {"%zz=1&b=2", {{"b", "2"}}},
      {"a=%g0", {}},
      // A semicolon drops its pair; it separates nothing.
      {"a=1;b=2&c=3", {{"c", "3"}}},
      {";", {}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("query \"" + c.raw + "\"");
    // Pairs are compared in order, so a change of order or a lost duplicate fails the test.
    EXPECT_EQ(http_server::decodeQuery(c.raw), c.want);
  }
}

TEST(QueryValue, FirstValueExactNameEmptyWhenMissing) {
  // The first "x" pair is dropped during decoding because of its bad escape, and "a%3Db" decodes
  // to the name "a=b".
  queryPairsType pairs = http_server::decodeQuery("code=5&Code=7&code=6&a%3Db=1&x=%zz&x=2");
  EXPECT_EQ(http_server::queryValue(pairs, "code"), "5");
  EXPECT_EQ(http_server::queryValue(pairs, "Code"), "7");
  // Names match exactly: "CODE" finds neither "code" nor "Code", and a missing name yields "", not
  // an error.
  EXPECT_EQ(http_server::queryValue(pairs, "CODE"), "");
  EXPECT_EQ(http_server::queryValue(pairs, "a=b"), "1");
  EXPECT_EQ(http_server::queryValue(pairs, "x"), "2");
  EXPECT_EQ(http_server::queryValue(pairs, "idCpu"), "");
}

// Exactly 2*length lowercase hex digits are needed, e.g. 24 for the 12-byte idCpu. Upper case, a
// 0x prefix, separators, a wrong length, NUL and non-ASCII bytes all fail.
TEST(ParseHex, ExactLengthOfLowerCaseDigits) {
  struct Case {
    std::string str;
    int length;
    std::vector<uint8_t> want; // empty: fails
  };
  const Case cases[] = {
      {"0102030405060708090a0b0c", 12, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"ff00a5", 3, {0xff, 0x00, 0xa5}},
      {"00112233445566778899aabbccddeeff",
       16,
       {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee,
        0xff}},
      {"0102030405060708090A0B0C", 12, {}},
      {"0102030405060708090a0b0", 12, {}},
      {"0102030405060708090a0b0c0", 12, {}},
      {"0x02030405060708090a0b0c", 12, {}},
      {"01 2030405060708090a0b0c", 12, {}},
      {"01-02030405060708090a0b0", 12, {}},
      {"0102030405060708090a0b0g", 12, {}},
      {"0102030405060708090a0b0c", 16, {}},
      {"00112233445566778899aabbccddee", 16, {}},
      {"00112233445566778899aabbccddeeff00", 16, {}},
      {"", 12, {}},
      {std::string("0102030405060708090a0b\0c", 24), 12, {}},
      {"0102030405060708090a0b\xc3\xa9", 12, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("str \"" + c.str + "\" length " + std::to_string(c.length));
    // On success the result holds length bytes in text order; on failure the error text is
    // "invalid hex:" followed by the input.
    auto got = http_server::parseHex(c.str, c.length);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text, "invalid hex:" + c.str); // the text as given, NUL included
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text;
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The submission's parameters: what a valid query yields, and which message wins when several
// parameters are wrong.
TEST(ParsePostCompile, RecordAndFirstFailure) {
  // id and md5 are valid in every case that appends tail, so those cases fail only on code, dev or
  // name.
  const std::string id = "idCpu=0102030405060708090a0b0c";
  const std::string md5 = "fwMd5=00112233445566778899aabbccddeeff";
  const std::string tail = "&" + id + "&" + md5;
  struct Case {
    std::string query;
    std::string wantErr; // empty: accepted
    int code = 0;
    int dev = 0;
    std::string name = "";
  };
  // Checks run in the order code, dev, name, idCpu, fwMd5, and only the first failure is reported:
  // the query with a bad name, idCpu and fwMd5 still reports dev. Code accepts 0 to 65534, and dev
  // accepts 1 to 255, a missing dev reading as 0. Names here are accepted at 3 to 30 letters,
  // digits and underscores.
  const Case cases[] = {
      {"code=17&dev=2&name=blink" + tail, "", 17, 2, "blink"},
      {"code=-0&dev=1&name=my_script_01" + tail, "", 0, 1, "my_script_01"},
      {"code=65534&dev=255&name=" + std::string(30, 'Z') + tail, "", 65534, 255,
       std::string(30, 'Z')},
      {"code=017&dev=%2B002&name=abc" + tail, "", 17, 2, "abc"},
      {"code=5&dev=+2&name=blink" + tail, "invalid dev:0"}, // "+" reads as a space
      {"code=65535&dev=2&name=blink" + tail, "invalid code:65535"},
      {"code=x&dev=0&name=ab", "invalid code:0"},
      {"code=5&dev=0&name=blink" + tail, "invalid dev:0"},
      {"code=5&dev=256&name=blink" + tail, "invalid dev:256"},
      {"code=5&dev=-1&name=blink" + tail, "invalid dev:-1"},
      {"code=5&name=blink" + tail, "invalid dev:0"},
      {"code=5&dev=99999999999&name=blink" + tail, "invalid dev:2147483647"},
      {"code=5&dev=0&name=a-b&idCpu=X&fwMd5=Y", "invalid dev:0"},
      {"code=5&dev=2&name=ab" + tail, "invalid name:ab"},
      {"code=5&dev=2&name=" + std::string(31, 'a') + tail, "invalid name:" + std::string(31, 'a')},
      {"code=5&dev=2&name=my-script" + tail, "invalid name:my-script"},
      {"code=5&dev=2&name=my+script" + tail, "invalid name:my script"},
      {"code=5&dev=2&name=a%25db" + tail, "invalid name:a%db"},
      {"code=5&dev=2&name=%C3%A9t%C3%A9" + tail, "invalid name:\xc3\xa9t\xc3\xa9"},
      {"code=5&dev=2&name=abc%00" + tail, std::string("invalid name:abc\0", 17)},
      {"code=5&dev=2" + tail, "invalid name:"},
      {"code=5&dev=2&name=blink&idCpu=0102030405060708090A0B0C&" + md5,
       "invalid hex:0102030405060708090A0B0C"},
      {"code=5&dev=2&name=blink&idCpu=%zz&" + md5, "invalid hex:"},
      {"code=5&dev=2&name=blink&" + id + "&fwMd5=00112233445566778899aabbccddee",
       "invalid hex:00112233445566778899aabbccddee"},
      {"code=5&dev=2&name=blink&" + id + "&fwMd5=00112233445566778899aabbccddeeff00",
       "invalid hex:00112233445566778899aabbccddeeff00"},
      {"code=5&dev=2&name=blink&" + id, "invalid hex:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("query \"" + c.query + "\"");
    http_server::RequestType r;
    r.Method = "POST";
    r.RawQuery = c.query;
    auto got = http_server::parsePostCompile(r);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text, c.wantErr);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text;
    EXPECT_EQ(got->ScriptCode, c.code);
    EXPECT_EQ(got->DevType, c.dev);
    EXPECT_EQ(got->ScriptName, c.name);
    // Both byte arrays come from the tail shared by every accepted case.
    EXPECT_EQ(got->IdCpu, (std::array<uint8_t, 12>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(got->FwMd5,
              (std::array<uint8_t, 16>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99,
                                       0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}));
  }
}

} // namespace
