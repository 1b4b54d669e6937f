/*
 * Serves a temporary directory through a router that has nothing but the static file fallback, and
 * checks over HTTP what paths, ranges and date headers yield. The tree holds ordinary files, a
 * nested index, a large file and symbolic links that lead to a directory outside it. A path that
 * names nothing servable gets the top index page with status 200, so it is the body that tells
 * whether a file was found. Without an index, such paths give 404.
 */
#include "http/static_files.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

namespace tessary::http {
namespace {

namespace fs = std::filesystem;
using testing::HttpClient;
using testing::TestServer;

// Also the answer to unknown paths, so its text must differ from that of the other files.
const std::string index_html = "<html>app</html>";
const std::string secret = "TOP SECRET";

void write_file(const fs::path& path, const std::string& content) {
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before the caller goes on.
    std::ofstream(path, std::ios::binary) << content;
}

// Period 23 does not divide the 64 KiB chunk size, so a chunk out of place shows.
std::string big_content() {
    // 300 KiB makes four full chunks of 64 KiB and a last one of 44 KiB, so a short final chunk is
    // covered too.
    std::string s(300 * 1024, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 23);
    return s;
}

Router serving(fs::path dist) {
    Router router;
    // No route is registered, so all requests end up in the file handler.
    router.fallback(static_files(std::move(dist)));
    return router;
}

class StaticFilesTest : public ::testing::Test {
protected:
    fs::path make_tree() {
        const auto root = temp.path() / "dist";
        // Its name starts with the dist directory's: a string prefix check would let it through.
        const auto outside = temp.path() / "dist-outside";
        fs::create_directories(root / "docs");
        fs::create_directories(outside);
        write_file(outside / "secret.txt", secret);
        write_file(root / "index.html", index_html);
        write_file(root / "app.js", "console.log(1)");
        write_file(root / "STYLE.CSS", "a{}");
        write_file(root / "data.unknownext", "xyz");
        write_file(root / "docs" / "index.html", "<html>docs</html>");
        write_file(root / "big.bin", big);
        // The links lie inside the tree while their targets do not, so checking the requested path
        // alone would not stop them; they have to be resolved.
        fs::create_symlink(outside / "secret.txt", root / "leak.txt");
        fs::create_directory_symlink(outside, root / "leakdir");
        return root;
    }

    // The order of these members matters. make_tree uses temp and big, the server needs dist and
    // the client needs the port. Destruction runs the other way, so the server is gone before the
    // directory.
    testing::TempDir temp;
    const std::string big = big_content();
    const fs::path dist = make_tree();
    TestServer server{serving(dist)};
    HttpClient client{server.port()};
};

TEST_F(StaticFilesTest, NoPathLeavesTheDistDirectory) {
    // With the path already starting with a slash, the target starts with two. Stripping one
    // leaves an absolute path, and appending that to the root with std::filesystem would replace
    // the root.
    const std::string absolute = "/" + (temp.path() / "dist-outside" / "secret.txt").string();
    // The parent steps come plain, escaped in part or in full, with backslashes and escaped twice.
    // After them come doubled slashes, an escaped zero byte, a broken escape and the links.
    for (const std::string& target : std::vector<std::string>{
             "/../dist-outside/secret.txt",
             "/docs/../../dist-outside/secret.txt",
             "/%2e%2e/dist-outside/secret.txt",
             "/%2E%2E%2Fdist-outside%2Fsecret.txt",
             "/..%2fdist-outside%2fsecret.txt",
             "/..%5cdist-outside%5csecret.txt",
             "/..\\dist-outside\\secret.txt",
             "/%252e%252e/dist-outside/secret.txt",
             "/%2fdist-outside/secret.txt",
             absolute,
             "/app.js%00.html",
             "/%zz",
             "/leak.txt",
             "/leakdir/secret.txt",
             "/leakdir/",
         }) {
        const auto res = client.get(target);
        EXPECT_EQ(res.status, 200u) << target;
        // The index page comes back, as for any unknown path, so the answer doesn't show that the
        // target exists.
        EXPECT_EQ(res.body, index_html) << target;
        EXPECT_EQ(res.header("content-type"), "text/html") << target;
    }
}

TEST_F(StaticFilesTest, AnswersByPath) {
    struct Case {
        std::string target;
        unsigned status;
        std::string type;  // or the location of a redirect
        std::string body;
    };
    // Extensions are matched without regard to case, and an unknown one gives
    // application/octet-stream. A directory asked for without its slash is redirected, so that
    // relative links in its page resolve inside it, and the query is carried along. A file name
    // with a slash after it does not name the file.
    const std::vector<Case> cases = {
        {"/app.js", 200, "text/javascript", "console.log(1)"},
        {"/STYLE.CSS", 200, "text/css", "a{}"},
        {"/data.unknownext", 200, "application/octet-stream", "xyz"},
        {"/", 200, "text/html", index_html},
        {"/docs/", 200, "text/html", "<html>docs</html>"},
        {"/settings/profile?x=1", 200, "text/html", index_html},
        {"/docs/missing.png", 200, "text/html", index_html},
        {"/app.js/", 200, "text/html", index_html},
        {"/docs", 307, "/docs/", ""},
        {"/docs?tab=2&x", 307, "/docs/?tab=2&x", ""},
        {"//docs", 307, "/docs/", ""},  // never "//docs/", another host to a browser
    };
    for (const auto& c : cases) {
        const auto res = client.get(c.target);
        EXPECT_EQ(res.status, c.status) << c.target;
        EXPECT_EQ(res.header(c.status == 307 ? "location" : "content-type"), c.type) << c.target;
        EXPECT_EQ(res.body, c.body) << c.target;
        if (c.status == 200) {
            EXPECT_EQ(res.header("accept-ranges"), "bytes") << c.target;
        }
    }
}

TEST_F(StaticFilesTest, LargeFileArrivesWholeWithItsLengthOnAKeptConnection) {
    // The second round uses the same client, so a wrong length in the first would upset the next
    // answer.
    for (int round = 0; round < 2; ++round) {
        const auto res = client.get("/big.bin");
        ASSERT_EQ(res.status, 200u);
        EXPECT_EQ(res.header("content-length"), std::to_string(big.size()));
        EXPECT_FALSE(res.header("transfer-encoding"));
        EXPECT_TRUE(res.body == big) << "body of " << res.body.size() << " bytes differs";
        EXPECT_TRUE(res.keep_alive);
    }
}

TEST_F(StaticFilesTest, HeadCarriesTheLengthButNoBody) {
    // The last target names no file, so HEAD must report the length of the index page that GET
    // would send.
    for (const std::string target : {"/big.bin", "/app.js", "/no/such/page"}) {
        const auto get = client.get(target);
        const auto head = client.request("HEAD", target);
        EXPECT_EQ(head.status, 200u) << target;
        EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size())) << target;
        EXPECT_EQ(head.header("content-type"), get.header("content-type")) << target;
        EXPECT_EQ(head.body, "") << target;
        // Nothing of a body was left on the connection for the next answer to trip on.
        EXPECT_EQ(client.get("/app.js").body, "console.log(1)") << target;
    }
}

TEST_F(StaticFilesTest, ByteRanges) {
    const std::uint64_t size = big.size();
    const auto total = std::to_string(size);
    struct Case {
        std::string range;
        unsigned status;
        std::string content_range;  // empty: none expected
        std::uint64_t offset;
        std::uint64_t length;
    };
    // The size is 307200. "-5" asks for the last five bytes, 307195 to 307199. An end past the
    // file is cut to 307199, even when the number is too large for 64 bits. A start at or past the
    // size and a suffix of zero bytes give 416. Several ranges, a reversed one, nonsense or
    // another unit are ignored, and the whole file comes with 200.
    const std::vector<Case> cases = {
        {"bytes=0-9", 206, "bytes 0-9/" + total, 0, 10},
        {"bytes=70000-70009", 206, "bytes 70000-70009/" + total, 70000, 10},
        {"bytes=100-", 206, "bytes 100-" + std::to_string(size - 1) + "/" + total, 100, size - 100},
        {"bytes=-5", 206, "bytes " + std::to_string(size - 5) + "-" + std::to_string(size - 1) + "/" + total,
         size - 5, 5},
        {"bytes=10-99999999999999999999999", 206, "bytes 10-" + std::to_string(size - 1) + "/" + total, 10, size - 10},
        {"bytes=" + total + "-", 416, "bytes */" + total, 0, 0},
        {"bytes=99999999999999999999999-", 416, "bytes */" + total, 0, 0},
        {"bytes=-0", 416, "bytes */" + total, 0, 0},
        {"bytes=0-1,5-6", 200, "", 0, size},
        {"bytes=5-1", 200, "", 0, size},
        {"bytes=abc", 200, "", 0, size},
        {"items=0-1", 200, "", 0, size},
    };
    for (const auto& c : cases) {
        const auto res = client.get("/big.bin", {{"Range", c.range}});
        EXPECT_EQ(res.status, c.status) << c.range;
        EXPECT_EQ(res.header("content-range").value_or(""), c.content_range) << c.range;
        EXPECT_EQ(res.header("content-length"), std::to_string(c.length)) << c.range;
        // The 416 rows have length 0, so for them this checks that the body is empty.
        EXPECT_TRUE(res.body == big.substr(c.offset, c.length)) << c.range << ": " << res.body.size() << " bytes";
    }
}

TEST_F(StaticFilesTest, IfModifiedSince) {
    const timespec mtime{1614834367, 0};  // Thu, 04 Mar 2021 05:06:07 GMT
    // Access time first, then modification time. A whole second is used because HTTP dates carry
    // no fraction.
    const timespec times[2] = {mtime, mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dist / "app.js").c_str(), times, 0), 0);
    EXPECT_EQ(client.get("/app.js").header("last-modified"), "Thu, 04 Mar 2021 05:06:07 GMT");

    struct Case {
        testing::HeaderList headers;
        unsigned status;
    };
    // A date equal to or later than the file's gives 304, and one second earlier gives the file.
    // Text that is no date, or a day that does not exist such as 31 February, is ignored.
    // If-None-Match takes precedence, so the last row gets the file although its date alone would
    // give 304.
    const std::vector<Case> cases = {
        {{{"If-Modified-Since", "Thu, 04 Mar 2021 05:06:07 GMT"}}, 304},
        {{{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 304},
        {{{"If-Modified-Since", "Thu, 04 Mar 2021 05:06:06 GMT"}}, 200},
        {{{"If-Modified-Since", "yesterday"}}, 200},
        {{{"If-Modified-Since", "Thu, 31 Feb 2021 05:06:07 GMT"}}, 200},
        {{{"If-Modified-Since", "Thu, 04 Mar 2021 05:06:07 GMT"}, {"If-None-Match", "\"x\""}}, 200},
    };
    for (const auto& c : cases) {
        const auto res = client.get("/app.js", c.headers);
        EXPECT_EQ(res.status, c.status) << c.headers.front().second;
        EXPECT_EQ(res.body, c.status == 304 ? "" : "console.log(1)") << c.headers.front().second;
    }
}

TEST_F(StaticFilesTest, OnlyGetAndHeadAreServed) {
    // The router holds no routes here, so this 405 and its Allow header do not come from a route's
    // list of methods.
    for (const std::string method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
        const auto res = client.request(method, "/app.js");
        EXPECT_EQ(res.status, 405u) << method;
        EXPECT_EQ(res.header("allow"), "GET,HEAD") << method;
        EXPECT_EQ(res.body, "") << method;
    }
}

TEST_F(StaticFilesTest, WithoutAnIndexUnknownPathsAre404) {
    fs::create_directory(temp.path() / "empty");
    // One root does not exist and the other has no files. The server must start on both and answer
    // 404 with an empty body, since there is no index page to fall back on.
    for (const auto& root : {temp.path() / "absent", temp.path() / "empty"}) {
        TestServer other{serving(root)};
        HttpClient other_client{other.port()};
        for (const std::string target : {"/", "/app.js", "/x/y"}) {
            const auto res = other_client.get(target);
            EXPECT_EQ(res.status, 404u) << root << target;
            EXPECT_EQ(res.body, "") << root << target;
        }
    }
}

}  // namespace
}  // namespace tessary::http
