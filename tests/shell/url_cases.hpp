#pragma once
// Addresses and what the URL Standard makes of them: read by the app's parser in the unit tests
// and by the web engine's own `URL` in the engine test, which must agree on every one.
#include <string_view>

namespace url_cases {

struct Case {
  std::string_view input;
  std::string_view base;  // empty: read as an absolute URL
  std::string_view href;  // empty: the text is no URL
  std::string_view host = {};
  std::string_view origin = {};
};

// clang-format off
inline constexpr Case kCases[] = {
    // A backslash ends the authority of a special URL: the "@localhost:9000" is path, not host.
    {"http://127.0.0.1:8000\\@localhost:9000/x", "", "http://127.0.0.1:8000/@localhost:9000/x", "127.0.0.1", "http://127.0.0.1:8000"},
    {"https://a.example\\path", "", "https://a.example/path", "a.example", "https://a.example"},
    {"http:\\\\a.example\\b\\c", "", "http://a.example/b/c", "a.example"},
    // International names become their ASCII form; non-transitional: "ß" is kept.
    {"https://bücher.example/", "", "https://xn--bcher-kva.example/", "xn--bcher-kva.example"},
    {"https://faß.example/", "", "https://xn--fa-hia.example/", "xn--fa-hia.example"},
    {"https://EXAMPLE.ｃｏｍ/", "", "https://example.com/", "example.com"},
    {"https://xn--bcher-kva.example/", "", "https://xn--bcher-kva.example/", "xn--bcher-kva.example"},
    {"https://xn--a.example/", "", ""},
    // A special scheme without slashes still has an authority.
    {"https:example.com", "", "https://example.com/", "example.com", "https://example.com"},
    {"http:/example.com/a", "", "http://example.com/a", "example.com"},
    // IPv4 in its number forms.
    {"https://0x7f.1/", "", "https://127.0.0.1/", "127.0.0.1", "https://127.0.0.1"},
    {"http://0300.0250.1.1/", "", "http://192.168.1.1/", "192.168.1.1"},
    {"http://3232235777/", "", "http://192.168.1.1/", "192.168.1.1"},
    {"http://127.1/", "", "http://127.0.0.1/", "127.0.0.1"},
    {"http://１２７.0.0.1/", "", "http://127.0.0.1/", "127.0.0.1"},
    {"http://256.1.1.1/", "", ""},
    {"http://1.2.3.4.5/", "", ""},
    {"http://1.2.3.09/", "", ""},
    {"http://example.0x/", "", ""},
    // IPv6, compressed and lower-cased.
    {"http://[0:0::1]:8080/", "", "http://[::1]:8080/", "[::1]", "http://[::1]:8080"},
    {"http://[1:0:0:2:0:0:0:3]/", "", "http://[1:0:0:2::3]/", "[1:0:0:2::3]"},
    {"http://[::FFFF:192.168.0.1]/", "", "http://[::ffff:c0a8:1]/", "[::ffff:c0a8:1]"},
    {"http://[1::2::3]/", "", ""},
    {"http://[::1/", "", ""},
    // Ports: the default is dropped, out of range or not digits is no URL.
    {"HTTPS://Example.COM:443/a/./b/../c", "", "https://example.com/a/c", "example.com", "https://example.com"},
    {"http://example.com:0080/", "", "http://example.com/", "example.com"},
    {"http://example.com:65536/", "", ""},
    {"http://example.com:8a/", "", ""},
    // Credentials are kept and encoded; the last "@" ends them.
    {"http://user:pa ss@example.com/", "", "http://user:pa%20ss@example.com/", "example.com", "http://example.com"},
    {"http://a@b@example.com/", "", "http://a%40b@example.com/", "example.com"},
    {"http://@/", "", ""},
    // Hosts with characters no host may have.
    {"http://exa mple.com/", "", ""},
    {"http://a<b/", "", ""},
    {"http://%41.com/", "", "http://a.com/", "a.com"},
    {"http://%zz/", "", ""},
    {"https://*.example/", "", "https://*.example/", "*.example"},
    // Spaces and controls around, tabs and newlines inside.
    {" \t https://ex\nample.com/a\tb \n", "", "https://example.com/ab", "example.com"},
    // Percent-encoding per component.
    {"http://example.com/ä ?ä '#ä `", "", "http://example.com/%C3%A4%20?%C3%A4%20%27#%C3%A4%20%60", "example.com"},
    {"foo://host/?a'b", "", "foo://host/?a'b", "host"},
    {"http://example.com/%2e%2E/a/%2e/b", "", "http://example.com/a/b", "example.com"},
    {"http://example.com/a/..", "", "http://example.com/", "example.com"},
    // Other schemes.
    {"yarl://localhost/index.html", "", "yarl://localhost/index.html", "localhost", "yarl://localhost"},
    {"about:blank", "", "about:blank", "", "null"},
    {"mailto:Someone@Example.com", "", "mailto:Someone@Example.com", "", "null"},
    {"file:///etc/hostname", "", "file:///etc/hostname", "", "null"},
    {"file://localhost/etc/x", "", "file:///etc/x", ""},
    {"blob:https://a.example/1234", "", "blob:https://a.example/1234", "", "https://a.example"},
    {"web+app:/.//x", "", "web+app:/.//x", ""},
    {"library", "", ""},
    {"", "", ""},
    // Further corners where a reader of its own would part from the engine.
    {"http://ex%2ample.com/", "", "http://ex*mple.com/", "ex*mple.com"},
    {"http://4294967295/", "", "http://255.255.255.255/", "255.255.255.255"},
    {"http://0x100000000/", "", ""},
    {"http://1.0x2.3.4/", "", "http://1.2.3.4/", "1.2.3.4"},
    {"http://0x7f.0.0.1.", "", "http://127.0.0.1/", "127.0.0.1"},
    {"http://a.b.c.d.e.255/", "", ""},
    {"http://[::127.0.0.1]/", "", "http://[::7f00:1]/", "[::7f00:1]"},
    {"http://[1:2:3:4:5:6:7::]/", "", "http://[1:2:3:4:5:6:7:0]/", "[1:2:3:4:5:6:7:0]"},
    {"http://[::1.2.3]/", "", ""},
    {"http://[1:0:0:1:0:0:1:1]/", "", "http://[1::1:0:0:1:1]/", "[1::1:0:0:1:1]"},
    {"http://%30%78%37%66.1/", "", "http://127.0.0.1/", "127.0.0.1"},
    {"http://0x/", "", "http://0.0.0.0/", "0.0.0.0"},
    {"http://1.2.65536/", "", ""},
    {"http://0..0x300/", "", ""},
    {"http://foo.09../", "", "http://foo.09../", "foo.09.."},
    {"http://ex\u00a0ample/", "", ""},
    {"http://\u00ad.example/", "", "http://.example/", ".example"},
    {"http://a\u200db.example/", "", ""},
    {"http://\u05d01.example/", "", "http://xn--1-zhc.example/", "xn--1-zhc.example"},
    {"http://\ufb00.example/", "", "http://ff.example/", "ff.example"},
    {"https://ab--c.example/", "", "https://ab--c.example/", "ab--c.example"},
    {"http://example.com:/", "", "http://example.com/", "example.com"},
    {"http://user@:80/", "", ""},
    {"http://example.com/a^b|c", "", "http://example.com/a%5Eb|c", "example.com"},
    {"http://example.com/?a^b`{}", "", "http://example.com/?a^b`{}", "example.com"},
    {"http://a.example/..%2f..", "", "http://a.example/..%2f..", "a.example"},
    {"ws://a.example:80/", "", "ws://a.example/", "a.example", "ws://a.example"},
    {"sc:a b ?x", "", "sc:a b%20?x", ""},
    {"foo://", "", "foo://", ""},
    {"file:///C|/x", "", "file:///C:/x", ""},
    // A drive letter keeps the file URL's host.
    {"file://host/C:/x", "", "file://host/C:/x", "host"},
    {"file://[1::8]/C:/", "", "file://[1::8]/C:/", "[1::8]"},
    {"file://C:/x", "", "file:///C:/x", ""},
    {"blob:ws://h/x", "", "blob:ws://h/x", "", "null"},
    // Against a base, as a Location is read.
    {"/y", "http://a.example/b/c", "http://a.example/y", "a.example"},
    {"d", "http://a.example/b/c?q#f", "http://a.example/b/d", "a.example"},
    {"../d", "http://a.example/b/c/e", "http://a.example/b/d", "a.example"},
    {"//other.example/p", "https://a.example/", "https://other.example/p", "other.example"},
    {"?x", "http://a.example/b?q#f", "http://a.example/b?x", "a.example"},
    {"#g", "http://a.example/b?q#f", "http://a.example/b?q#g", "a.example"},
    {"", "http://a.example/b?q#f", "http://a.example/b?q", "a.example"},
    {"\\\\evil.example\\x", "https://a.example/", "https://evil.example/x", "evil.example"},
    {"http:evil.example/x", "http://a.example/dir/", "http://a.example/dir/evil.example/x", "a.example"},
    {"https:evil.example", "http://a.example/", "https://evil.example/", "evil.example"},
    {"http://127.0.0.1:8000\\@localhost:9000/x", "http://127.0.0.1:8000/", "http://127.0.0.1:8000/@localhost:9000/x", "127.0.0.1"},
    {"/x", "http://user:pw@a.example:8080/", "http://user:pw@a.example:8080/x", "a.example"},
    {"x", "mailto:a@b", ""},
    {"#x", "mailto:a@b", "mailto:a@b#x", ""},
    {"C|/y", "file:///a/b", "file:///C:/y", ""},
    {"..", "file:///C:/", "file:///C:/", ""},
    {"x", "file://host/C:/a", "file://host/C:/x", "host"},
    {"/C:/x", "file://host/a/b", "file://host/C:/x", "host"},
};
// clang-format on

}  // namespace url_cases
