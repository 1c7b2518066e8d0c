/*
 * Tests the JSON reader and the string escaper. json_parse_object accepts only a single top-level
 * object, and the result's ok flag says whether it did. The lookups then read keys from that top
 * level only and refuse values of the wrong type. The tests pin down which JSON forms each lookup
 * accepts, how it converts them, and what it leaves untouched on failure.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

// The length comes from strlen, so each input here ends at its first NUL byte.
static JsonDoc parse(const char* s)
{
    return json_parse_object(s, strlen(s));
}

TEST(JsonRead, RefusesWhatIsNotOneObject)
{
    // The inputs are: empty text, an array, a bare string, trailing text, a cut-off value, single
    // quotes, a raw 0xff byte inside a string, a bare literal, and two objects in a row.
    const char* bad[] = {
        "",     "[1]",        "\"x\"", "{\"a\":1} x", "{\"a\":", "{'a':1}", "{\"a\":\"\xff\"}",
        "true", "{\"a\":1}{}"};
    for (const char* s : bad)
        EXPECT_FALSE(parse(s).ok) << s;
    std::string deep(100, '[');
    // One object holding 100 nested arrays is well-formed JSON, so the only reason to refuse it is
    // a limit on nesting depth.
    deep = "{\"a\":" + deep + std::string(100, ']') + "}";
    EXPECT_FALSE(parse(deep.c_str()).ok);
    // Whitespace around the object and around the colon is allowed.
    EXPECT_TRUE(parse(" {\"ok\" : true}\n").ok);
}

TEST(JsonRead, FieldsComeOnlyFromTheTopLevel)
{
    // "token" also appears as the value of "x" and as a key inside "n", but only the top-level key
    // is read; json_ok is false because "ok" exists only inside "n".
    JsonDoc d =
        parse("{\"x\":\"token\",\"n\":{\"token\":\"inner\",\"ok\":true},\"token\":\"abc\"}");
    char buf[16] = "old";
    ASSERT_TRUE(json_string(d, "token", buf, sizeof buf));
    EXPECT_STREQ(buf, "abc");
    EXPECT_FALSE(json_ok(d));
    // A failed lookup leaves the output buffer as it was.
    EXPECT_FALSE(json_string(d, "missing", buf, sizeof buf));
    EXPECT_STREQ(buf, "abc");
    EXPECT_FALSE(json_string(d, "n", buf, sizeof buf)); // not a string
}

TEST(JsonRead, ValueRules)
{
    // "ok" holds the string "true", not the literal, so json_ok is false.
    JsonDoc d = parse("{\"ok\":\"true\",\"b1\":true,\"b2\":1,\"b3\":\"True\",\"b4\":false,"
                      "\"b5\":0,\"b6\":null,\"b7\":\"yes\",\"i1\":42,\"i2\":1.9,\"i3\":\"5\","
                      "\"i4\":-7,\"i5\":99999999999999999999,\"s\":\"C:\\\\temp\\\"x\"}");
    EXPECT_FALSE(json_ok(d));
    struct {
        const char* key;
        int want;
    } bools[] = {{"b1", 1}, {"b2", 1}, {"b3", 1}, {"b4", 0}, {"b5", 0}, {"b6", 0}, {"b7", 0}};
    for (auto& c : bools) {
        int v = -1;
        ASSERT_TRUE(json_bool(d, c.key, &v)) << c.key;
        EXPECT_EQ(v, c.want) << c.key;
    }
    long n = 0;
    EXPECT_TRUE(json_long(d, "i1", &n) && n == 42);
    // 1.9 is truncated to 1, while the string "5" and the 20-digit value are refused.
    EXPECT_TRUE(json_long(d, "i2", &n) && n == 1);
    EXPECT_FALSE(json_long(d, "i3", &n));
    EXPECT_TRUE(json_long(d, "i4", &n) && n == -7);
    EXPECT_FALSE(json_long(d, "i5", &n));
    // The decoded value C:\temp"x has 9 characters; an 8-byte buffer keeps 7 of them plus the NUL,
    // and cut reports that text was dropped.
    char s[8];
    bool cut = false;
    ASSERT_TRUE(json_string(d, "s", s, sizeof s, &cut));
    EXPECT_STREQ(s, "C:\\temp");
    EXPECT_TRUE(cut);
}

TEST(JsonRead, StringLists)
{
    JsonDoc d = parse("{\"l\":[\"a\",1,\"toolong\",null,\"b\",\"c\"],\"x\":\"a\"}");
    std::vector<std::string> out;
    // The 2 caps the item count and the 4 caps the string length: 1 and null are skipped,
    // "toolong" is too long, and "c" comes after the cap is reached.
    ASSERT_TRUE(json_string_list(d, "l", 2, 4, &out));
    EXPECT_EQ(out, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(json_string_list(d, "x", 8, 8, &out));
}

TEST(JsonEscape, HostileTextStaysOneValidString)
{
    std::string body = "{\"v\":\"";
    // The input mixes a quote, a backslash, control bytes, a valid two-byte UTF-8 character and a
    // lone 0xff byte.
    json_escape_append(&body, "a\"b\\c\n\r\t\x01 \xc3\xa9 \xff&=");
    body += "\"}";
    JsonDoc d = parse(body.c_str());
    ASSERT_TRUE(d.ok) << body;
    char v[64];
    ASSERT_TRUE(json_string(d, "v", v, sizeof v));
    // The lone 0xff byte comes back as EF BF BD, the UTF-8 form of U+FFFD.
    EXPECT_STREQ(v, "a\"b\\c\n\r\t\x01 \xc3\xa9 \xef\xbf\xbd&=");
}

TEST(JsonRead, ObjectAndIntegerLists)
{
    JsonDoc d = parse("{\"a\":[{\"id\":1},2,{\"id\":\"x\"}],\"n\":[1,-2,9000000000],"
                      "\"f\":[1,2.5],\"s\":[1,\"2\"],\"big\":[18446744073709551615],"
                      "\"o\":{\"id\":1},\"e\":[]}");
    std::vector<JsonDoc> items;
    ASSERT_TRUE(json_object_list(d, "a", 3, &items));
    ASSERT_EQ(items.size(), 3u);
    long v = 0;
    EXPECT_TRUE(items[0].ok && json_long(items[0], "id", &v) && v == 1);
    // An element that is not an object still takes its place in the list, as a doc whose ok is
    // false.
    EXPECT_FALSE(items[1].ok);
    EXPECT_TRUE(items[2].ok);
    EXPECT_FALSE(json_long(items[2], "id", &v));
    EXPECT_FALSE(json_object_list(d, "a", 2, &items)); // more than allowed
    EXPECT_FALSE(json_object_list(d, "o", 8, &items));
    EXPECT_FALSE(json_object_list(d, "missing", 8, &items));
    EXPECT_TRUE(json_object_list(d, "e", 8, &items) && items.empty());

    // n starts as {42} to show that the result replaces the old contents instead of being
    // appended.
    std::vector<long long> n = {42};
    ASSERT_TRUE(json_integer_list(d, "n", 3, &n));
    EXPECT_EQ(n, (std::vector<long long>{1, -2, 9000000000LL}));
    for (const char* bad : {"f", "s", "big", "o", "missing"}) {
        std::vector<long long> out = {42};
        // A float, a string, a value above the long long range, a non-array and a missing key all
        // fail and leave out untouched.
        EXPECT_FALSE(json_integer_list(d, bad, 8, &out)) << bad;
        EXPECT_EQ(out, (std::vector<long long>{42})) << bad;
    }
    EXPECT_FALSE(json_integer_list(d, "n", 2, &n));
}
