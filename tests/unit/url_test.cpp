// The URL parser against the web-platform-tests URL data, plus the parts of the API the apps
// rely on (scheme classes, credentials, hosts, query splitting).
#include "text/unicode.hpp"
#include "text/url.hpp"
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

using vft::Json;
using vft::text::HostKind;
using vft::text::parse_url;
using vft::text::parse_urlencoded;
using vft::text::Url;

namespace {

std::string testdata_dir() {
  if (const char *env = std::getenv("VFT_TESTDATA_DIR"); env != nullptr && *env != '\0') {
    return env;
  }
  return VFT_TESTDATA_DIR;
}

Json load(const std::string &name) {
  const std::string path = testdata_dir() + "/url/" + name;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = vft::parse_json(text.str());
  if (!parsed) {
    ADD_FAILURE() << "cannot read " << path << ": " << parsed.error();
    return Json::array();
  }
  return parsed.value();
}

// The scheme an input names before any base applies, read as the parser reads it (outer C0
// controls and spaces trimmed, tabs and newlines ignored); empty for a relative reference.
std::string leading_scheme(const std::string &input) {
  std::string cleaned;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  std::size_t i = 0;
  while (i < cleaned.size() && static_cast<unsigned char>(cleaned[i]) <= 0x20)
    ++i;
  std::string scheme;
  for (; i < cleaned.size(); ++i) {
    const char c = cleaned[i];
    if (std::isalpha(static_cast<unsigned char>(c)) ||
        (!scheme.empty() &&
         (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))) {
      scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      return c == ':' && !scheme.empty() ? scheme : std::string();
    }
  }
  return {};
}

// What the web's URL API would show for each component.
std::map<std::string, std::string> components(const Url &url) {
  return {{"href", url.href()},       {"protocol", url.protocol()},  {"username", url.username},
          {"password", url.password}, {"host", url.host_and_port()}, {"hostname", url.host},
          {"port", url.port},         {"pathname", url.path},        {"search", url.search()},
          {"hash", url.hash()}};
}

std::optional<Url> parse_with_base(const Json &test) {
  std::optional<Url> base;
  if (test.contains("base") && test["base"].is_string()) {
    auto parsed_base = parse_url(test["base"].get<std::string>());
    if (!parsed_base) return std::nullopt;
    base = parsed_base.value();
  }
  auto url = parse_url(test["input"].get<std::string>(), base ? &*base : nullptr);
  if (!url) return std::nullopt;
  return url.value();
}

// Cases of toascii.json that ICU 72 (Unicode 15.0 IDNA mapping table) answers differently,
// keyed by input. All come from UTS #46 15.1, which dropped the table's IDNA2003 compatibility
// exceptions; the data file is newer than that, ICU 72 older.
const std::map<std::string, std::string> kToAsciiSkips = {
    {"look\u180Eout.net", "U+180E is disallowed in the 15.0 table; later tables ignore it"},
    {"look\u206Bout.net", "U+206B is disallowed in the 15.0 table; later tables ignore it"},
    {"\u04C0.com", "U+04C0 is disallowed in the 15.0 table; later tables map it to U+04CF"},
    {"\u2183.com", "U+2183 is disallowed in the 15.0 table; later tables map it to U+2184"},
    {"\U0002F868.com", "U+2F868 is disallowed in the 15.0 table; later tables map it to U+36FC"},
    {"\u1E9E.com", "U+1E9E maps to \"ss\" in the 15.0 table; later tables map it to U+00DF"},
    {"\u1E9E.foo.com", "U+1E9E maps to \"ss\" in the 15.0 table; later tables map it to U+00DF"},
};

} // namespace

// Every case of urltestdata.json: the http(s) ones are what the apps need; the rest (file,
// ws, ftp and non-special schemes) run through the same state machine and are held to the
// same data.
TEST(UrlConformance, UrlTestData) {
  const Json tests = load("urltestdata.json");
  ASSERT_TRUE(tests.is_array());
  int http_cases = 0;
  int http_failures = 0;
  int other_cases = 0;
  for (const auto &test : tests) {
    if (!test.is_object()) continue; // comments
    const std::string input = test["input"].get<std::string>();
    const std::string base = test.contains("base") && test["base"].is_string()
                                 ? test["base"].get<std::string>()
                                 : std::string("(none)");
    SCOPED_TRACE("input: " + input + "  base: " + base);
    const auto url = parse_with_base(test);
    const bool must_fail = test.value("failure", false);
    std::string scheme = leading_scheme(input);
    if (scheme.empty() && base != "(none)") scheme = leading_scheme(base);
    const bool meant_as_http = scheme == "http" || scheme == "https";

    if (must_fail) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
      (meant_as_http ? http_failures : other_cases) += 1;
      continue;
    }
    ASSERT_TRUE(url.has_value());
    const std::string protocol = test["protocol"].get<std::string>();
    (protocol == "http:" || protocol == "https:" ? http_cases : other_cases) += 1;
    for (const auto &[name, value] : components(*url)) {
      EXPECT_EQ(value, test[name].get<std::string>()) << name;
    }
    if (protocol == "http:" || protocol == "https:") {
      if (test.contains("origin")) {
        EXPECT_EQ(url->origin(), test["origin"].get<std::string>());
      }
      EXPECT_TRUE(url->is_http());
    }
  }
  // Guards against a truncated or replaced data file.
  EXPECT_EQ(http_cases, 211);
  EXPECT_EQ(http_failures, 193);
  EXPECT_EQ(other_cases, 283);
}

// Hosts of toascii.json in an http URL: the host is the expected ASCII form, or the URL
// fails where the expectation is null.
TEST(UrlConformance, ToAscii) {
  const Json tests = load("toascii.json");
  ASSERT_TRUE(tests.is_array());
  int checked = 0;
  for (const auto &test : tests) {
    if (!test.is_object()) continue;
    const std::string input = test["input"].get<std::string>();
    if (kToAsciiSkips.count(input) != 0) continue;
    SCOPED_TRACE("host: " + input);
    const auto url = parse_url("http://" + input + "/x");
    if (test["output"].is_null()) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
    } else {
      if (!url) {
        ADD_FAILURE() << url.error();
        continue;
      }
      const std::string expected = test["output"].get<std::string>();
      EXPECT_EQ(url->host, expected);
      EXPECT_EQ(url->host_and_port(), expected);
      EXPECT_EQ(url->path, "/x");
    }
    ++checked;
  }
  EXPECT_EQ(checked, 80); // 87 cases, 7 skipped
}

TEST(UrlConformance, UrlencodedParserData) {
  const Json tests = load("urlencoded-parser-data.json");
  ASSERT_TRUE(tests.is_array());
  ASSERT_FALSE(tests.empty());
  for (const auto &test : tests) {
    const std::string input = test["input"].get<std::string>();
    SCOPED_TRACE("input: " + input);
    std::vector<std::pair<std::string, std::string>> expected;
    for (const auto &pair : test["output"]) {
      expected.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    EXPECT_EQ(parse_urlencoded(input), expected);
  }
}

// ---- the API as the apps use it ----------------------------------------------------------------

TEST(UrlApi, SchemeClasses) {
  const auto http = parse_url("HTTP://Example.COM/a");
  ASSERT_TRUE(http);
  EXPECT_EQ(http->scheme, "http");
  EXPECT_TRUE(http->is_http());
  EXPECT_TRUE(http->is_special());

  const auto ftp = parse_url("ftp://example.com/");
  ASSERT_TRUE(ftp);
  EXPECT_FALSE(ftp->is_http());
  EXPECT_TRUE(ftp->is_special());

  const auto mail = parse_url("mailto:someone@example.com");
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->scheme, "mailto");
  EXPECT_FALSE(mail->is_http());
  EXPECT_TRUE(mail->opaque_path);
  EXPECT_FALSE(mail->has_host());
  EXPECT_EQ(mail->path, "someone@example.com");

  const auto js = parse_url("javascript:alert(1)");
  ASSERT_TRUE(js);
  EXPECT_FALSE(js->is_http());

  EXPECT_FALSE(parse_url("example.com/no-scheme"));
  EXPECT_FALSE(parse_url(""));
}

TEST(UrlApi, Credentials) {
  const auto url = parse_url("https://us%20er:p@ss@host/");
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->has_credentials());
  EXPECT_EQ(url->username, "us%20er");
  EXPECT_EQ(url->password, "p%40ss");
  EXPECT_EQ(url->href(), "https://us%20er:p%40ss@host/");

  const auto empty = parse_url("https://:@host/");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_credentials());
  EXPECT_EQ(empty->href(), "https://host/");

  const auto password_only = parse_url("http://:secret@host/");
  ASSERT_TRUE(password_only);
  EXPECT_TRUE(password_only->has_credentials());
  EXPECT_EQ(password_only->href(), "http://:secret@host/");

  EXPECT_FALSE(parse_url("http://user@/path"));
}

TEST(UrlApi, HostKindsAndNumberForms) {
  struct Case {
    const char *input;
    HostKind kind;
    const char *host;
  };
  const Case cases[] = {
      {"http://0x7f.1/", HostKind::ipv4, "127.0.0.1"},
      {"http://0177.0.0.1/", HostKind::ipv4, "127.0.0.1"},
      {"http://2130706433/", HostKind::ipv4, "127.0.0.1"},
      {"http://127.1/", HostKind::ipv4, "127.0.0.1"},
      {"http://192.168.257/", HostKind::ipv4, "192.168.1.1"},
      {"http://0x/", HostKind::ipv4, "0.0.0.0"},
      {"http://1.2.3.4./", HostKind::ipv4, "1.2.3.4"},
      {"http://[0:0:0:0:0:0:0:1]/", HostKind::ipv6, "[::1]"},
      {"http://[1:0:0:2:0:0:0:3]/", HostKind::ipv6, "[1:0:0:2::3]"},
      {"http://[1:0:0:2:0:0:3:4]/", HostKind::ipv6, "[1::2:0:0:3:4]"},
      {"http://[::ffff:192.168.0.1]/", HostKind::ipv6, "[::ffff:c0a8:1]"},
      {"http://[1:2:3:4:5:6:7:8]/", HostKind::ipv6, "[1:2:3:4:5:6:7:8]"},
      {"http://B%C3%BCcher.example/", HostKind::domain, "xn--bcher-kva.example"},
      {"http://Bücher.example/", HostKind::domain, "xn--bcher-kva.example"},
      {"http://1.2.3.4.example/", HostKind::domain, "1.2.3.4.example"},
      {"sc://Ho%20st/", HostKind::opaque, "Ho%20st"},
      {"file:///etc", HostKind::empty, ""},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.input);
    const auto url = parse_url(test.input);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->host_kind, test.kind);
    EXPECT_EQ(url->host, test.host);
  }
  for (const char *bad :
       {"http://256.0.0.1/", "http://1.2.3.4.5/", "http://0x100000000/", "http://1.2.3.09/",
        "http://example.0x/x/../", "http://[1::2::3]/", "http://[1:2:3:4:5:6:7:8:9]/",
        "http://[::1.2.3]/", "http://[::01.2.3.4]/", "http://[::1", "http://a b/", "http://a%25b/",
        "http://a<b/", "http://%zz/", "http://xn--a/"}) {
    EXPECT_FALSE(parse_url(bad)) << bad;
  }
}

TEST(UrlApi, Ports) {
  const auto cases = std::map<std::string, std::string>{{"http://h:80/", ""},
                                                        {"https://h:443/", ""},
                                                        {"http://h:443/", "443"},
                                                        {"https://h:0080/", "80"},
                                                        {"http://h:65535/", "65535"},
                                                        {"http://h:/", ""},
                                                        {"http://h:000000000000080", ""}};
  for (const auto &[input, port] : cases) {
    const auto url = parse_url(input);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->port, port) << input;
  }
  EXPECT_FALSE(parse_url("http://h:65536/"));
  EXPECT_FALSE(parse_url("http://h:99999999999999999999/"));
  EXPECT_FALSE(parse_url("http://h:8a/"));
  EXPECT_FALSE(parse_url("http://h:-1/"));
}

TEST(UrlApi, PathsQueriesFragments) {
  const auto url = parse_url("  http://h\\a\\.\\b/%2E%2e/c d?x='1'&y=\"2\"#f g\t\n");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->path, "/a/c%20d");
  EXPECT_TRUE(url->has_query);
  EXPECT_EQ(url->query, "x=%271%27&y=%222%22");
  EXPECT_EQ(url->fragment, "f%20g");
  EXPECT_EQ(url->href(), "http://h/a/c%20d?x=%271%27&y=%222%22#f%20g");

  const auto empty_query = parse_url("http://h/?#");
  ASSERT_TRUE(empty_query);
  EXPECT_TRUE(empty_query->has_query);
  EXPECT_TRUE(empty_query->has_fragment);
  EXPECT_EQ(empty_query->search(), "");
  EXPECT_EQ(empty_query->href(), "http://h/?#");

  const auto names = parse_urlencoded(url->query);
  ASSERT_EQ(names.size(), 2U);
  EXPECT_EQ(names[0].first, "x");
  EXPECT_EQ(names[0].second, "'1'");
}

TEST(UrlApi, RelativeReferences) {
  const auto base = parse_url("https://user:pw@example.com:8443/a/b/c?q#f");
  ASSERT_TRUE(base);
  const std::map<std::string, std::string> cases = {
      {"d", "https://user:pw@example.com:8443/a/b/d"},
      {"../d", "https://user:pw@example.com:8443/a/d"},
      {"../../../../d", "https://user:pw@example.com:8443/d"},
      {"/d", "https://user:pw@example.com:8443/d"},
      {"//other/d", "https://other/d"},
      {"\\\\other\\d", "https://other/d"},
      {"?z", "https://user:pw@example.com:8443/a/b/c?z"},
      {"#g", "https://user:pw@example.com:8443/a/b/c?q#g"},
      {"", "https://user:pw@example.com:8443/a/b/c?q"},
      {"https:d", "https://user:pw@example.com:8443/a/b/d"},
      {"http:d", "http://d/"},
      {"mailto:x", "mailto:x"},
  };
  for (const auto &[input, href] : cases) {
    const auto url = parse_url(input, &*base);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->href(), href) << input;
  }
  const auto opaque = parse_url("mailto:x");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(parse_url("y", &*opaque));
  const auto fragment_only = parse_url("#frag", &*opaque);
  ASSERT_TRUE(fragment_only);
  EXPECT_EQ(fragment_only->href(), "mailto:x#frag");
}

// Input that is not UTF-8 reads as U+FFFD: never accepted as an odd host, and a path keeps
// the replacement character's encoding, so the result is always valid text.
TEST(UrlApi, InvalidUtf8Input) {
  EXPECT_FALSE(parse_url("http://a\xFF"
                         "b/"));
  const auto url = parse_url("http://h/\xC3"
                             "x\xFF");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->path, "/%EF%BF%BDx%EF%BF%BD");
}

TEST(UrlApi, HrefIsStableWhenReparsed) {
  for (const char *input :
       {"http://h/a/..//b", "sc:/..//x", "http://[::1]:8080/%2e/?a#b", "file:///C|/x",
        "web+demo:/.//not-a-host/", "http://h/\xE2\x80\xA6?\xE2\x80\xA6#\xE2\x80\xA6"}) {
    const auto first = parse_url(input);
    ASSERT_TRUE(first) << input;
    const auto second = parse_url(first->href());
    ASSERT_TRUE(second) << first->href();
    EXPECT_EQ(second->href(), first->href());
  }
}

TEST(UrlText, PercentDecodeAndUtf8) {
  EXPECT_EQ(vft::text::percent_decode("%41%zz%4"), "A%zz%4");
  EXPECT_EQ(vft::text::percent_decode("%%41"), "%A");
  EXPECT_EQ(vft::text::utf8_decode_lossy("a\xF0\x9F\x98"), "a\xEF\xBF\xBD");
  EXPECT_EQ(vft::text::utf8_decode_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(vft::text::utf8_decode_lossy("\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");
  EXPECT_EQ(vft::text::utf8_decode_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

// In a domain with a right-to-left label every label must satisfy the Bidi Rule (UTS #46
// CheckBidi, as browsers apply it); Node 20's URL checks only the right-to-left labels.
TEST(UrlApi, BidiDomains) {
  const auto fine = parse_url("http://example.\xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A/");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->host, "example.xn--ngbrx4e");
  EXPECT_FALSE(parse_url("http://1a.\xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A/"));
  EXPECT_FALSE(parse_url("http://\xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A.trail-/"));
  EXPECT_FALSE(parse_url("http://xn--ngbrx4e.-lead/"));
  // Without a right-to-left label the same labels are fine.
  const auto ltr = parse_url("http://1a.trail-.-lead/");
  ASSERT_TRUE(ltr);
  EXPECT_EQ(ltr->host, "1a.trail-.-lead");
}
