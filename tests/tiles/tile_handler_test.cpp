// The tile endpoint over real sockets: ETags on every tile answer, and the
// conditional requests a cache revalidates with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/local_server.h"
#include "support/expect_ok.h"
#include "support/http_test_client.h"
#include "support/tile_fixtures.h"
#include "tiles/service.h"
#include "tiles/tile_handler.h"
#include "tiles/tile_json.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace orlenta::tiles {
namespace {
using namespace fixtures;
using ::testing::Contains;
using ::testing::Key;
using ::testing::Not;

// `size` lower-case hex digits (GoogleTest's regular expressions are not the
// same on every system).
MATCHER_P(IsLowerHex, size, "") {
  // The length test is needed beside the digit test: an empty string holds no wrong character, so
  // the search alone would accept it.
  return arg.size() == size && arg.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Gives a missing field as nullopt, so one comparison with an expected optional tells "absent"
// from "present but empty".
std::optional<std::string> FieldOf(const httptest::RawResponse& r, const std::string& name) {
  const auto it = r.fields.find(name);
  return it == r.fields.end() ? std::nullopt : std::optional(it->second);
}

// Turns response text back into the byte type TagOf is given, so a test can work out the tag of a
// body it has just received.
Bytes FakeBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Builds the ETag a tile must carry: the tag of its plain bytes, in hex, inside double quotes. The
// quotes are part of the field's value, so the result can be compared with ETag or pasted into
// If-None-Match as it is. The outer string copies the hex within the same expression, while the
// temporary is still alive.
std::string Quoted(const Bytes& tile) {
  return "\"" + std::string(View(HexOf(TagOf(tile)))) + "\"";
}

// Runs a server over a service with a base and an overlay store, both filled with a few small
// tiles. SetUp starts it with no settings; a test that needs others calls Listen again and must
// then open its connections anew, since the port may have changed. Tests change the overlay
// through service_ while the server runs, so the next request shows whether an answer follows the
// store.
class TileEndpoint : public ::testing::Test {
 protected:
  // Both stores are loaded before anything is appended, and the server starts last. A failed
  // ASSERT here keeps the test body from running, so the tests may use server_ without checking
  // it.
  void SetUp() override {
    ASSERT_OK(service_->LoadBase(dir_ / "maps.dat", TestKey()));
    ASSERT_OK(service_->LoadOverlay(dir_ / "tiles.dat", TestKey()));
    // The path m/1/0/0.webp is only in the base; m/1/0/1.webp is in both stores with different
    // bytes, so the answer tells which store it came from.
    ASSERT_OK(service_->Base()->Append(
        {{"m/1/0/0.webp", FakeWebP("base0")}, {"m/1/0/1.webp", FakeWebP("base1")}}));
    // The overlay's copy of m/1/0/1.webp shadows the base's, and the map "o" exists in the overlay
    // alone.
    ASSERT_OK(service_->Overlay()->Append(
        {{"m/1/0/1.webp", FakeWebP("newer1")}, {"o/2/3/1.webp", FakeWebP("overlay only")}}));
    Listen({});
  }
  // GoogleTest calls this even after SetUp failed, when there may be no server to stop.
  void TearDown() override {
    if (server_) {
      EXPECT_OK(server_->Shutdown());
    }
  }

  // (Re)starts the server with `fields` (and `versions`).
  void Listen(const TileFields& fields, std::shared_ptr<const MapVersions> versions = nullptr) {
    // The running server is shut down before its successor is made, so two never serve the same
    // service at once.
    if (server_) {
      EXPECT_OK(server_->Shutdown());
    }
    // Wired as both programs wire it: the server's redirects carry the
    // route's fields too.
    http::LocalServerOptions options;
    // The 307 rows of the caching test rely on this: a redirect is answered by the server, not by
    // the tile handler, and would otherwise lack the caching and cross-origin fields.
    options.RedirectFields = RedirectFields(fields);
    // Port 0 lets the system pick a free port, so tests running side by side do not collide.
    // Callers learn the number from server_->Port() after each start.
    auto server = http::LocalServer::Listen(
        "127.0.0.1:0", TileHandler(service_, fields, std::move(versions)), std::move(options));
    ASSERT_OK(server);
    server_ = std::move(*server);
  }

  // One request with the given extra header lines, on `connection`.
  static httptest::RawResponse Ask(httptest::RawConnection& connection, std::string_view method,
                                   std::string_view target, std::string_view fields = {}) {
    // Each extra field line must bring its own CRLF; the CRLF added at the end is the blank line
    // that closes the request's head.
    connection.Send(std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: tiles.example\r\n" + std::string(fields) + "\r\n");
    // The reader has to know about HEAD: such an answer states the Content-Length of a body that
    // never comes, and waiting for it would hang or swallow the next answer.
    auto response = connection.Read(method == "HEAD");
    EXPECT_TRUE(response) << method << " " << target;
    // With no answer the caller gets an empty response, whose status line matches none of the
    // expected ones, so the test fails instead of reading through an empty optional.
    return response.value_or(httptest::RawResponse{});
  }

  // Members are destroyed in reverse order, so the server goes first, then the fixture's hold on
  // the service, and the directory with the store files last.
  ScratchDir dir_;
  std::shared_ptr<Service> service_ = NewService();
  std::unique_ptr<http::LocalServer> server_;
};

// Sends every row over one connection and derives the expected tag, length and body from the
// tile's plain bytes. The POST row shows that the method does not matter for an unconditional
// request: the tile is served as for GET.
TEST_F(TileEndpoint, EveryTileAnswerCarriesTheTagOfItsPlainBytes) {
  httptest::RawConnection connection(server_->Port());
  struct Case {
    const char* method;
    const char* target;
    Bytes tile;
  };
  for (const Case& c : {Case{"GET", "/m/1/0/0.webp", FakeWebP("base0")},
                        Case{"GET", "/m/1/0/1.webp", FakeWebP("newer1")},  // the overlay's
                        Case{"HEAD", "/m/1/0/1.webp", FakeWebP("newer1")},
                        Case{"POST", "/m/1/0/0.webp", FakeWebP("base0")}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const auto r = Ask(connection, c.method, c.target);
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.fields.at("ETag"), Quoted(c.tile));
    EXPECT_EQ(r.fields.at("Content-Type"), "image/webp");
    // HEAD must state the same length as GET although its body is empty, so this check makes no
    // exception for it.
    EXPECT_EQ(r.fields.at("Content-Length"), std::to_string(c.tile.size()));
    EXPECT_EQ(r.body, std::string_view(c.method) == "HEAD"
                          ? ""
                          : std::string(c.tile.begin(), c.tile.end()));
  }
  // The path is in neither store. A 404 has no tile to name, so it must not carry a tag that a
  // cache could later send back.
  const auto missing = Ask(connection, "GET", "/m/9/9/9.webp");
  EXPECT_EQ(missing.status_line, "HTTP/1.1 404 Not Found");
  EXPECT_THAT(missing.fields, Not(Contains(Key("ETag"))));
  EXPECT_EQ(missing.body, "404 page not found\n");
}

// A tile larger than a connection's window is deciphered piece by piece as
// it goes out, from the generation that answered: its bytes arrive whole and
// right, its tag read first or known, while the overlay changes under it.
TEST_F(TileEndpoint, ALargeTileIsDecipheredAsItGoesOutFromTheGenerationThatAnswered) {
  // The payload is three windows and seven bytes, so it cannot go out in one piece or end on a
  // window's edge by its own length.
  Bytes large = FakeWebP(std::string(3 * base::kReplyWindow + 7, 'L'));
  // Varies the run of equal letters so that lost or shifted bytes show. The cast keeps the low
  // byte of i * 131: 0 for i = 0, 131 for i = 1, 6 for i = 2 (262 - 256). As 131 is odd, all 256
  // values occur before the pattern repeats.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] ^= static_cast<std::uint8_t>(i * 131);
  ASSERT_OK(service_->Overlay()->Append({{"big/1/0/0.webp", large}}));
  const std::string expected(large.begin(), large.end());
  httptest::RawConnection connection(server_->Port());
  for (const char* method : {"GET", "GET", "HEAD"}) {  // the tag read, then known
    SCOPED_TRACE(method);
    const auto r = Ask(connection, method, "/big/1/0/0.webp");
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.fields.at("ETag"), Quoted(large));
    EXPECT_EQ(r.fields.at("Content-Length"), std::to_string(large.size()));
    EXPECT_EQ(r.body, std::string_view(method) == "HEAD" ? "" : expected);
  }
  // Several replies left untaken while the overlay is rewritten and cleared:
  // each still delivers the tile it began with.
  std::vector<std::unique_ptr<httptest::RawConnection>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<httptest::RawConnection>(server_->Port()));
    slow.back()->Send("GET /big/1/0/0.webp HTTP/1.1\r\nHost: a\r\n\r\n");
    char first;  // its reply has begun
    // Blocks until the reply's first byte is there, which proves the server has chosen its tile
    // before the overlay changes below; without this wait the change could win the race. Peeking
    // leaves the byte in the socket, so the later Read still sees the whole answer.
    ASSERT_EQ(slow.back()->socket().receive(boost::asio::buffer(&first, 1),
                                            boost::asio::socket_base::message_peek),
              1u);
  }
  // Two changes in a row: first the path gets other bytes, then it vanishes. A reply that looked
  // the tile up again midway would turn into the short one or break off.
  ASSERT_OK(service_->Overlay()->Append({{"big/1/0/0.webp", FakeWebP("replaced")}}));
  ASSERT_OK(service_->Overlay()->Clear());
  for (auto& c : slow) {
    const auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, expected);
  }
}

TEST_F(TileEndpoint, IfNoneMatchNamingTheTagAnswers304) {
  const std::string tag = Quoted(FakeWebP("base0"));
  const std::string overlay_tag = Quoted(FakeWebP("newer1"));
  // This tag belongs to the base's copy of m/1/0/1.webp, which the overlay hides. A client holding
  // it has an outdated tile and must get a full 200.
  const std::string base_tag_of_shadowed = Quoted(FakeWebP("base1"));
  struct Case {
    const char* what;
    std::string method;
    std::string target;
    std::string fields;
    unsigned status;
  };
  // If-None-Match compares weakly, so W/ before the tag changes nothing, and several field lines
  // count as one list. A malformed list matches nothing, even when the right tag stands before the
  // junk, and a star counts only when it is alone. Only GET and HEAD are answered with 304. A
  // missing tile stays a 404 whatever the condition, since even a star needs something that
  // exists.
  const std::vector<Case> cases = {
      {"exact", "GET", "/m/1/0/0.webp", "If-None-Match: " + tag + "\r\n", 304},
      {"weak", "GET", "/m/1/0/0.webp", "If-None-Match: W/" + tag + "\r\n", 304},
      {"list", "GET", "/m/1/0/0.webp", "If-None-Match: \"a\", W/\"b\" ,\t" + tag + "\r\n", 304},
      {"fields", "GET", "/m/1/0/0.webp", "If-None-Match: \"a\"\r\nIf-None-Match: " + tag + "\r\n",
       304},
      {"star", "GET", "/m/1/0/0.webp", "If-None-Match: *\r\n", 304},
      {"head", "HEAD", "/m/1/0/0.webp", "If-None-Match: " + tag + "\r\n", 304},
      {"overlay first", "GET", "/m/1/0/1.webp", "If-None-Match: " + overlay_tag + "\r\n", 304},
      {"shadowed base", "GET", "/m/1/0/1.webp", "If-None-Match: " + base_tag_of_shadowed + "\r\n",
       200},
      {"another tag", "GET", "/m/1/0/0.webp", "If-None-Match: \"0123\"\r\n", 200},
      {"another tile's", "GET", "/m/1/0/0.webp", "If-None-Match: " + overlay_tag + "\r\n", 200},
      {"unquoted", "GET", "/m/1/0/0.webp",
       "If-None-Match: " + tag.substr(1, tag.size() - 2) + "\r\n", 200},
      {"broken list", "GET", "/m/1/0/0.webp", "If-None-Match: " + tag + " junk\r\n", 200},
      {"star in a list", "GET", "/m/1/0/0.webp", "If-None-Match: \"a\", *\r\n", 200},
      {"other method", "POST", "/m/1/0/0.webp", "If-None-Match: " + tag + "\r\n", 200},
      {"missing tile", "GET", "/m/9/9/9.webp", "If-None-Match: *\r\n", 404},
      {"missing tile, tag", "GET", "/m/9/9/9.webp", "If-None-Match: " + tag + "\r\n", 404},
  };
  // One connection for all: a 304 without a body must leave it usable.
  httptest::RawConnection connection(server_->Port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = Ask(connection, c.method, c.target, c.fields);
    // The space after the code makes the whole number match while leaving the reason phrase open.
    EXPECT_THAT(r.status_line, ::testing::StartsWith("HTTP/1.1 " + std::to_string(c.status) + " "));
    if (c.status == 304) {
      // The 304 rows ask for just two tiles, so the target alone decides which tag is due: the
      // overlay's for m/1/0/1.webp, the base's for m/1/0/0.webp.
      EXPECT_EQ(r.fields.at("ETag"), c.target == "/m/1/0/1.webp" ? overlay_tag : tag);
      EXPECT_THAT(r.fields, Not(Contains(Key("Content-Length"))));
      EXPECT_THAT(r.fields, Not(Contains(Key("Content-Type"))));
    } else if (c.status == 200) {
      EXPECT_FALSE(r.body.empty() && c.method != "HEAD");
    }
  }
  // Nothing was left over on the connection by any answer.
  const auto last = Ask(connection, "GET", "/m/1/0/0.webp");
  EXPECT_EQ(last.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(last.body, std::string(FakeWebPText("base0")));
}

// The first request proves the old tag is current, so the 200 afterwards can only come from the
// import.
TEST_F(TileEndpoint, ARevalidationAfterAnImportSeesTheNewTile) {
  httptest::RawConnection connection(server_->Port());
  const std::string old_tag = Quoted(FakeWebP("base0"));
  ASSERT_EQ(
      Ask(connection, "GET", "/m/1/0/0.webp", "If-None-Match: " + old_tag + "\r\n").status_line,
      "HTTP/1.1 304 Not Modified");
  // The base still holds the old tile; the overlay now shadows it. A tag remembered by path alone
  // would go on answering 304 here.
  ASSERT_OK(service_->Overlay()->Append({{"m/1/0/0.webp", FakeWebP("imported")}}));
  const auto r = Ask(connection, "GET", "/m/1/0/0.webp", "If-None-Match: " + old_tag + "\r\n");
  EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.fields.at("ETag"), Quoted(FakeWebP("imported")));
  EXPECT_EQ(r.body, FakeWebPText("imported"));
}

// The settings' fields go with every tile answer, as given; an empty
// setting sends none.
TEST_F(TileEndpoint, CachingAndCrossOriginFieldsGoWithEveryTileAnswer) {
  const std::string tag = Quoted(FakeWebP("base0"));
  struct Setting {
    TileFields fields;
    // What the answers must carry for these settings, compared through FieldOf.
    std::optional<std::string> cache_control, allow_origin, vary;  // nullopt: absent
  };
  // A star allows every origin with the same answer, so no Vary is due. A single named origin
  // brings "Vary: Origin". With empty settings the fields must be absent, not present with an
  // empty value.
  for (const Setting& setting : {
           Setting{{.CacheControl = "no-cache", .CorsOrigin = "*"}, "no-cache", "*", std::nullopt},
           Setting{{.CacheControl = "public, max-age=300", .CorsOrigin = "https://map.test"},
                   "public, max-age=300",
                   "https://map.test",
                   "Origin"},
           Setting{{}, std::nullopt, std::nullopt, std::nullopt},
       }) {
    Listen(setting.fields);
    httptest::RawConnection connection(server_->Port());
    struct Answer {
      const char* what;
      std::string method, target, fields, status_line;
    };
    // One row for each way an answer can come about. The last target holds a ".." segment, which
    // the server answers with a redirect instead of a tile.
    for (const Answer& a :
         {Answer{"200", "GET", "/m/1/0/0.webp", "", "HTTP/1.1 200 OK"},
          Answer{"HEAD", "HEAD", "/m/1/0/0.webp", "", "HTTP/1.1 200 OK"},
          Answer{"304", "GET", "/m/1/0/0.webp", "If-None-Match: " + tag + "\r\n",
                 "HTTP/1.1 304 Not Modified"},
          Answer{"404", "GET", "/m/9/9/9.webp", "", "HTTP/1.1 404 Not Found"},
          Answer{"307", "GET", "/m/1/../1/0/0.webp", "", "HTTP/1.1 307 Temporary Redirect"}}) {
      SCOPED_TRACE(setting.fields.CacheControl + " | " + setting.fields.CorsOrigin + " | " +
                   a.what);
      auto r = Ask(connection, a.method, a.target, a.fields);
      EXPECT_EQ(r.status_line, a.status_line);
      EXPECT_EQ(FieldOf(r, "Cache-Control"), setting.cache_control);
      EXPECT_EQ(FieldOf(r, "Access-Control-Allow-Origin"), setting.allow_origin);
      // Browsers hide ETag from scripts of another origin unless it is listed here, so the field
      // goes along whenever an origin is allowed.
      EXPECT_EQ(FieldOf(r, "Access-Control-Expose-Headers"),
                setting.allow_origin ? std::optional<std::string>("ETag") : std::nullopt);
      EXPECT_EQ(FieldOf(r, "Vary"), setting.vary);
    }
  }
}

// A page on another site that sends If-None-Match itself first asks the
// browser's preflight; an OPTIONS without one is answered as any request.
TEST_F(TileEndpoint, APreflightAllowsGetHeadAndIfNoneMatch) {
  struct Case {
    TileFields fields;
    std::string asked;  // the preflight's request lines
    std::string status_line;
    std::optional<std::string> allow_headers, vary;
  };
  // The request method field is what makes an OPTIONS a preflight; the third row below sends
  // Origin alone and gets the tile.
  const std::string preflight =
      "Origin: https://map.test\r\nAccess-Control-Request-Method: GET\r\n";
  // If-None-Match is allowed only when the preflight asks for it: the first row names it along
  // with x-trace and gets back just the one, the second asks for no header and gets no such field.
  // Without a CORS setting, in the last row, even a complete preflight is handled as an ordinary
  // request.
  for (const Case& c : {
           Case{{.CorsOrigin = "*"},
                preflight + "Access-Control-Request-Headers: if-none-match, x-trace\r\n",
                "HTTP/1.1 204 No Content",
                "If-None-Match",
                std::nullopt},
           Case{{.CorsOrigin = "https://map.test"},
                preflight,
                "HTTP/1.1 204 No Content",
                std::nullopt,
                "Origin"},
           Case{{.CorsOrigin = "*"},
                "Origin: https://map.test\r\n",
                "HTTP/1.1 200 OK",
                std::nullopt,
                std::nullopt},
           Case{{}, preflight, "HTTP/1.1 200 OK", std::nullopt, std::nullopt},
       }) {
    SCOPED_TRACE(c.fields.CorsOrigin + " | " + c.asked);
    Listen(c.fields);
    httptest::RawConnection connection(server_->Port());
    auto r = Ask(connection, "OPTIONS", "/m/1/0/0.webp", c.asked);
    EXPECT_EQ(r.status_line, c.status_line);
    EXPECT_EQ(FieldOf(r, "Access-Control-Allow-Headers"), c.allow_headers);
    EXPECT_EQ(FieldOf(r, "Vary"), c.vary);
    if (c.status_line.starts_with("HTTP/1.1 204")) {
      EXPECT_EQ(FieldOf(r, "Access-Control-Allow-Origin"), c.fields.CorsOrigin);
      EXPECT_EQ(FieldOf(r, "Access-Control-Allow-Methods"), "GET, HEAD");
      // The value is in seconds: 24 * 3600 = 86400, so a browser may reuse the permission for up
      // to a day.
      EXPECT_EQ(FieldOf(r, "Access-Control-Max-Age"), "86400");
      // A 204 has no body by definition and must not state a length.
      EXPECT_EQ(FieldOf(r, "Content-Length"), std::nullopt);
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_EQ(r.body, FakeWebPText("base0"));
    }
    // The connection goes on.
    EXPECT_EQ(Ask(connection, "GET", "/m/1/0/0.webp").status_line, "HTTP/1.1 200 OK");
  }
}

// TileJSON names where the tiles are now, so every client asks again; and
// one whose address came from the request must never be handed to another
// client by a shared cache.
TEST_F(TileEndpoint, TileJsonIsNeverKeptUnaskedAndVariesByWhatBuiltIt) {
  struct Setting {
    const char* what;
    TileFields fields;
    std::string cache_control;
    std::optional<std::string> vary;
  };
  // The tiles' CacheControl setting must not reach TileJSON: rows one and three set max-age=300
  // and still expect no-cache. With a public URL the document is the same for every client.
  // Without one it depends on the host and scheme fields, so it becomes private and Vary names all
  // three. A single CORS origin puts Origin in front of whatever else Vary lists.
  for (const Setting& setting : {
           Setting{"public URL",
                   {.CacheControl = "public, max-age=300", .PublicURL = "https://tiles.test"},
                   "no-cache",
                   std::nullopt},
           Setting{"public URL, one CORS origin",
                   {.CorsOrigin = "https://map.test", .PublicURL = "https://tiles.test"},
                   "no-cache",
                   "Origin"},
           Setting{"from the request",
                   {.CacheControl = "public, max-age=300", .CorsOrigin = "*"},
                   "private, no-cache",
                   "Host, X-Forwarded-Host, X-Forwarded-Proto"},
           Setting{"from the request, one CORS origin",
                   {.CorsOrigin = "https://map.test"},
                   "private, no-cache",
                   "Origin, Host, X-Forwarded-Host, X-Forwarded-Proto"},
       }) {
    SCOPED_TRACE(setting.what);
    Listen(setting.fields);
    httptest::RawConnection connection(server_->Port());
    const auto first = Ask(connection, "GET", "/m.json");
    ASSERT_EQ(first.status_line, "HTTP/1.1 200 OK");
    // Kept with its quotes, so the rows below can send it as it is or make it weak by putting W/
    // before it.
    const std::string etag = first.fields.at("ETag");
    // Works the tag out again from the body received: TileJSON is tagged by its own bytes, just as
    // a tile is.
    EXPECT_EQ(etag, "\"" + std::string(View(HexOf(TagOf(FakeBytes(first.body))))) + "\"");
    struct Answer {
      const char* what;
      std::string method, target, fields, status_line;
    };
    // The caching fields are checked on every row, including the 404 for an unknown map.
    for (const Answer& a :
         {Answer{"200", "GET", "/m.json", "", "HTTP/1.1 200 OK"},
          Answer{"HEAD", "HEAD", "/m.json", "", "HTTP/1.1 200 OK"},
          Answer{"304", "GET", "/m.json", "If-None-Match: " + etag + "\r\n",
                 "HTTP/1.1 304 Not Modified"},
          Answer{"304, HEAD", "HEAD", "/m.json", "If-None-Match: W/" + etag + "\r\n",
                 "HTTP/1.1 304 Not Modified"},
          Answer{"another tag", "GET", "/m.json", "If-None-Match: \"0123\"\r\n", "HTTP/1.1 200 OK"},
          Answer{"no such map", "GET", "/nothing.json", "", "HTTP/1.1 404 Not Found"}}) {
      SCOPED_TRACE(a.what);
      const auto r = Ask(connection, a.method, a.target, a.fields);
      EXPECT_EQ(r.status_line, a.status_line);
      EXPECT_EQ(FieldOf(r, "Cache-Control"), setting.cache_control);
      EXPECT_EQ(FieldOf(r, "Vary"), setting.vary);
      // The unknown map is left out here, as it has no document whose tag could be compared.
      if (a.target == "/m.json") EXPECT_EQ(FieldOf(r, "ETag"), etag);
      if (r.status_line.find("304") != std::string::npos) EXPECT_EQ(r.body, "");
    }
  }
  // A change of the map is a new document with a new tag.
  Listen({.PublicURL = "https://tiles.test"});
  httptest::RawConnection connection(server_->Port());
  const std::string before = Ask(connection, "GET", "/m.json").fields.at("ETag");
  // The tile raises the map's highest zoom from 1 to 3 and moves its eastern edge, so the
  // document's bytes change although its address stays the same. The old tag must then bring a
  // 200.
  ASSERT_OK(service_->Overlay()->Append({{"m/3/7/7.webp", FakeWebP("south east")}}));
  const auto after = Ask(connection, "GET", "/m.json", "If-None-Match: " + before + "\r\n");
  EXPECT_EQ(after.status_line, "HTTP/1.1 200 OK");
  EXPECT_NE(after.fields.at("ETag"), before);
}

// TileJSON lists each map's tiles under the map's current version; such an
// address is kept for good, any other as the plain setting says, and the
// version moves only with the map's own tiles.
TEST_F(TileEndpoint, VersionedAddressesAreImmutableUntilTheirMapChanges) {
  // Shared with the handler, so the test can wait on the same object whose versions the server
  // puts into its addresses.
  auto versions = std::make_shared<MapVersions>(service_);
  Listen({.CacheControl = "no-cache",
          .VersionedCacheControl = "public, max-age=31536000, immutable",
          .PublicURL = "https://tiles.test"},
         versions);
  httptest::RawConnection connection(server_->Port());
  // Fetches a map's TileJSON and returns what follows "?v=" in its tile address.
  const auto version_in_tile_json = [&](const char* map) {
    const std::string target = "/" + std::string(map) + ".json";
    // Assigning to a string copies the characters before the parsed document, a temporary, goes
    // away at the end of the statement.
    const std::string tiles = boost::json::parse(Ask(connection, "GET", target).body)
                                  .at("tiles")
                                  .at(0)
                                  .as_string()
                                  .c_str();
    const std::string prefix = "https://tiles.test/" + std::string(map) + "/{z}/{x}/{y}.webp?v=";
    EXPECT_THAT(tiles, ::testing::StartsWith(prefix));
    // substr throws when its start lies past the end. With the smaller of the two lengths, an
    // address that is too short gives an empty version and the test goes on to report the
    // mismatch.
    return tiles.substr(std::min(prefix.size(), tiles.size()));
  };
  // The versions must be ready before any address is read, because the helper above expects "?v="
  // in it. The wait gives up after 30 seconds.
  ASSERT_TRUE(versions->WaitUntilReady(std::chrono::seconds(30)));
  const std::string m = version_in_tile_json("m");
  const std::string o = version_in_tile_json("o");
  EXPECT_THAT(m, IsLowerHex(12u));
  EXPECT_NE(m, o);

  const std::string tag = Quoted(FakeWebP("base0"));
  struct Case {
    const char* what;
    std::string target, fields, status_line, cache_control;
  };
  // Only a request that names the map's current version exactly, and finds a tile, is kept for
  // good (31536000 seconds are 365 days). One more digit, another map's version or a parameter
  // called "vv" does not count. A 404 under the current version stays no-cache, so a tile added
  // later is not hidden by a stored miss.
  const auto table = [&](const std::string& current) {
    return std::vector<Case>{
        {"current", "/m/1/0/0.webp?v=" + current, "", "HTTP/1.1 200 OK",
         "public, max-age=31536000, immutable"},
        {"current among others", "/m/1/0/0.webp?x=1&v=" + current + "&y", "", "HTTP/1.1 200 OK",
         "public, max-age=31536000, immutable"},
        {"current, 304", "/m/1/0/0.webp?v=" + current, "If-None-Match: " + tag + "\r\n",
         "HTTP/1.1 304 Not Modified", "public, max-age=31536000, immutable"},
        {"current, no such tile", "/m/9/9/9.webp?v=" + current, "", "HTTP/1.1 404 Not Found",
         "no-cache"},
        {"none", "/m/1/0/0.webp", "", "HTTP/1.1 200 OK", "no-cache"},
        {"empty", "/m/1/0/0.webp?v=", "", "HTTP/1.1 200 OK", "no-cache"},
        {"another map's", "/m/1/0/0.webp?v=" + o, "", "HTTP/1.1 200 OK", "no-cache"},
        {"a longer one", "/m/1/0/0.webp?v=" + current + "0", "", "HTTP/1.1 200 OK", "no-cache"},
        {"another name", "/m/1/0/0.webp?vv=" + current, "", "HTTP/1.1 200 OK", "no-cache"},
    };
  };
  for (const Case& c : table(m)) {
    SCOPED_TRACE(c.what);
    const auto r = Ask(connection, "GET", c.target, c.fields);
    EXPECT_EQ(r.status_line, c.status_line);
    EXPECT_EQ(FieldOf(r, "Cache-Control"), c.cache_control);
    // The query never takes part in the key.
    if (c.status_line.ends_with("200 OK")) EXPECT_EQ(r.body, FakeWebPText("base0"));
  }

  // A change of one map: its version moves, the other map's stays, and the
  // old address is no longer kept for good.
  ASSERT_OK(service_->Overlay()->Append({{"m/1/0/0.webp", FakeWebP("imported")}}));
  // The append starts a new generation of the overlay; reading the address before its versions are
  // ready would not test the new one.
  ASSERT_TRUE(versions->WaitUntilReady(std::chrono::seconds(30)));
  const std::string m_after = version_in_tile_json("m");
  EXPECT_THAT(m_after, IsLowerHex(12u));
  EXPECT_NE(m_after, m);
  EXPECT_EQ(version_in_tile_json("o"), o);
  // The old version does not fetch the old tile: the answer has the imported bytes, and "v"
  // decides only how long it may be kept.
  const auto old = Ask(connection, "GET", "/m/1/0/0.webp?v=" + m);
  EXPECT_EQ(FieldOf(old, "Cache-Control"), "no-cache");
  EXPECT_EQ(old.body, FakeWebPText("imported"));
  const auto now = Ask(connection, "GET", "/m/1/0/0.webp?v=" + m_after);
  EXPECT_EQ(FieldOf(now, "Cache-Control"), "public, max-age=31536000, immutable");

  // Writing the same bytes again gives the same version: it names what the
  // map serves, not when it was written.
  ASSERT_OK(service_->Overlay()->Append({{"m/1/0/0.webp", FakeWebP("imported")}}));
  ASSERT_TRUE(versions->WaitUntilReady(std::chrono::seconds(30)));
  EXPECT_EQ(version_in_tile_json("m"), m_after);
}

// Checks the document against bounds worked out by hand, first for a map spread over both stores,
// then for one in the overlay alone.
TEST_F(TileEndpoint, TileJsonDescribesEachMapOfBothStores) {
  httptest::RawConnection connection(server_->Port());
  const auto r = Ask(connection, "GET", "/m.json");
  EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.fields.at("Content-Type"), "application/json");
  const auto doc = boost::json::parse(r.body).as_object();
  EXPECT_EQ(doc.at("tilejson"), "3.0.0");
  EXPECT_EQ(doc.at("name"), "m");
  EXPECT_EQ(doc.at("scheme"), "xyz");
  EXPECT_EQ(doc.at("format"), "webp");
  // The host comes from the Host line that Ask sends and the scheme defaults to http. There is no
  // "?v=" because the fixture starts the server without versions.
  EXPECT_EQ(boost::json::serialize(doc.at("tiles")),
            R"(["http://tiles.example/m/{z}/{x}/{y}.webp"])");
  EXPECT_EQ(doc.at("minzoom"), 1);
  EXPECT_EQ(doc.at("maxzoom"), 1);
  // The two tiles of zoom 1 in the western column: the whole western half.
  const auto& bounds = doc.at("bounds").as_array();
  // The order is west, south, east, north. The size is asserted because the lines below index into
  // the array.
  ASSERT_EQ(bounds.size(), 4u);
  EXPECT_DOUBLE_EQ(bounds[0].to_number<double>(), -180);
  // Latitudes come from the projection's curved formula and need a tolerance. At zoom 1 the two
  // rows together reach the limits of the Web Mercator square, about 85.05 degrees either way.
  EXPECT_NEAR(bounds[1].to_number<double>(), -85.0511287798, 1e-9);
  EXPECT_DOUBLE_EQ(bounds[2].to_number<double>(), 0);
  EXPECT_NEAR(bounds[3].to_number<double>(), 85.0511287798, 1e-9);
  const auto& center = doc.at("center").as_array();
  ASSERT_EQ(center.size(), 3u);
  // The centre is the middle of the bounds, (-180 + 0) / 2 = -90, followed by the lowest zoom.
  EXPECT_DOUBLE_EQ(center[0].to_number<double>(), -90);
  EXPECT_NEAR(center[1].to_number<double>(), 0, 1e-9);
  EXPECT_EQ(center[2], 1);

  // A map only in the overlay: zoom 2, column 3, row 1.
  const auto overlay = boost::json::parse(Ask(connection, "GET", "/o.json").body).as_object();
  EXPECT_EQ(overlay.at("minzoom"), 2);
  const auto& o = overlay.at("bounds").as_array();
  // Zoom 2 has four columns of 90 degrees, so column 3 runs from -180 + 3 * 90 = 90 to 180. Row 1
  // is the second from the top and ends at the equator, which gives the southern edge of 0.
  EXPECT_DOUBLE_EQ(o[0].to_number<double>(), 90);
  EXPECT_NEAR(o[1].to_number<double>(), 0, 1e-9);
  EXPECT_DOUBLE_EQ(o[2].to_number<double>(), 180);
  EXPECT_NEAR(o[3].to_number<double>(), 66.5132604431, 1e-9);

  // An unknown map, a path that goes on after ".json", and an empty map name are all plain 404s.
  for (const char* target : {"/nothing.json", "/m.json/x", "/.json"}) {
    SCOPED_TRACE(target);
    const auto missing = Ask(connection, "GET", target);
    EXPECT_EQ(missing.status_line, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(missing.body, "404 page not found\n");
  }

  // A new generation of a store is summarised when it is installed.
  ASSERT_OK(service_->Overlay()->Append({{"m/3/7/7.webp", FakeWebP("south east")}}));
  // Column 7 is the last of the eight at zoom 3, 45 degrees each, so the eastern edge moves from 0
  // to 180. No wait is needed here, unlike for versions: the summary is ready once Append has
  // returned.
  const auto grown = boost::json::parse(Ask(connection, "GET", "/m.json").body).as_object();
  EXPECT_EQ(grown.at("maxzoom"), 3);
  EXPECT_DOUBLE_EQ(grown.at("bounds").as_array()[2].to_number<double>(), 180);
}

// The tile address is built from what the client (or the edge in front)
// says it asked for; anything that is not a plausible host is never put in.
TEST_F(TileEndpoint, TileJsonAddressesFollowTheForwardedOrigin) {
  struct Case {
    const char* what;
    std::string fields;  // besides "Host: tiles.example"
    std::string tiles;
  };
  // Scheme and host are matched without regard to case, and the host is written in lower case.
  // From a list the first entry counts, without the spaces around it. A scheme other than http or
  // https, or a forwarded host with a slash, a quote or an "@", is dropped and the address falls
  // back to http or to the Host line.
  const std::vector<Case> cases = {
      {"host", "", "http://tiles.example/m/{z}/{x}/{y}.webp"},
      {"forwarded", "X-Forwarded-Proto: https\r\nX-Forwarded-Host: Maps.Example.org\r\n",
       "https://maps.example.org/m/{z}/{x}/{y}.webp"},
      {"proxy lists",
       "X-Forwarded-Proto: HTTPS, http\r\nX-Forwarded-Host: a.test:8443 , b.test\r\n",
       "https://a.test:8443/m/{z}/{x}/{y}.webp"},
      {"unknown scheme", "X-Forwarded-Proto: javascript\r\n",
       "http://tiles.example/m/{z}/{x}/{y}.webp"},
      {"junk forwarded host", "X-Forwarded-Host: evil.test/\"><x\r\n",
       "http://tiles.example/m/{z}/{x}/{y}.webp"},
      {"user info", "X-Forwarded-Host: a@evil.test\r\n", "http://tiles.example/m/{z}/{x}/{y}.webp"},
      {"ipv6", "X-Forwarded-Host: [::1]:8080\r\n", "http://[::1]:8080/m/{z}/{x}/{y}.webp"},
  };
  httptest::RawConnection connection(server_->Port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = Ask(connection, "GET", "/m.json", c.fields);
    EXPECT_EQ(boost::json::parse(r.body).at("tiles").at(0), c.tiles.c_str());
  }
  // With the server's public address configured, no header of the request
  // has any say.
  Listen({.PublicURL = "https://tiles.test/base"});
  // Listen has replaced the server, so the connection opened above is of no more use. The same
  // rows must now all give one address, with the public URL's path kept in front of the map's.
  httptest::RawConnection configured(server_->Port());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("public URL, ") + c.what);
    const auto r = Ask(configured, "GET", "/m.json", c.fields);
    EXPECT_EQ(boost::json::parse(r.body).at("tiles").at(0),
              "https://tiles.test/base/m/{z}/{x}/{y}.webp");
  }
  // Neither host usable: addresses relative to the server, no junk.
  base::ServedRequest no_host;
  // A space cannot stand in a host name and no forwarded host is set, so the origin is empty and
  // tile addresses begin with "/".
  no_host.Host = "bad host";
  EXPECT_EQ(RequestOrigin(no_host), "");
}

// Numbers as plain decimals, the shortest that read back exactly: some
// readers of the format take no exponent form.
TEST(TileJsonText, NumbersArePlainDecimals) {
  // The name stays readable in "name" but is percent-encoded by its UTF-8 bytes in the address,
  // three for each of the two characters. An empty origin gives a relative address, and an empty
  // version leaves "?v=" out.
  EXPECT_EQ(TileJson("地图", MapSummary{}, "", ""),
            R"({"tilejson":"3.0.0","name":"地图","scheme":"xyz","format":"webp",)"
            R"("tiles":["/%E5%9C%B0%E5%9B%BE/{z}/{x}/{y}.webp"],"minzoom":0,"maxzoom":0,)"
            R"("bounds":[0,0,0,0],"center":[0,0,0]})");
  // Picked for their digits, not as a real area: 1e-7 would come out with an exponent in the usual
  // shortest form, and 1234.5 is no latitude at all.
  const MapSummary summary{.MinZoom = 3,
                           .MaxZoom = 12,
                           .West = -180,
                           .South = -85.05112877980659,
                           .East = 1e-7,
                           .North = 1234.5};
  // The centre is computed, not given: (-180 + 0.0000001) / 2 = -89.99999995 and
  // (-85.05112877980659 + 1234.5) / 2 = 574.7244356100967, then the lowest zoom, 3.
  EXPECT_EQ(TileJson("m", summary, "https://t.test", "0123456789ab"),
            R"({"tilejson":"3.0.0","name":"m","scheme":"xyz","format":"webp",)"
            R"("tiles":["https://t.test/m/{z}/{x}/{y}.webp?v=0123456789ab"],"minzoom":3,)"
            R"("maxzoom":12,"bounds":[-180,-85.05112877980659,0.0000001,1234.5],)"
            R"("center":[-89.99999995,574.7244356100967,3]})");
}

}  // namespace
}  // namespace orlenta::tiles
