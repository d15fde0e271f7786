// The granted-origin record: what counts as an origin, and the file that keeps the grants.
#include "mic_permission/granted_origins.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using qox::mic_permission::canonical_origin;
using qox::mic_permission::GrantedOrigins;

namespace {

struct OriginCase {
    const char* text;
    const char* canonical;  // nullptr: refused
};

class CanonicalOrigin : public ::testing::TestWithParam<OriginCase> {};

// One row per run: a null `canonical` expects refusal, and otherwise the returned text must equal
// it exactly. The ASSERT ends a row before an empty optional is dereferenced.
TEST_P(CanonicalOrigin, Reads) {
    const auto& c = GetParam();
    auto got = canonical_origin(c.text);
    if (c.canonical) {
        ASSERT_TRUE(got.has_value()) << c.text;
        EXPECT_EQ(*got, c.canonical);
    } else {
        EXPECT_FALSE(got.has_value()) << c.text << " -> " << got.value_or("");
    }
}

// Scheme and host come back in lower case, and a port is dropped only when it is the default of
// its own scheme: 80 goes from http but stays on https. A path, even a lone slash, a query, a
// fragment or user info is refused rather than cut off. Ports run from 1 to 65535 and need plain
// digits; 000080 is refused although its value is 80. A trailing newline is refused too, not
// trimmed.
INSTANTIATE_TEST_SUITE_P(
    Table, CanonicalOrigin,
    ::testing::Values(OriginCase{"qox://localhost", "qox://localhost"}, OriginCase{"QOX://LocalHost", "qox://localhost"},
                      OriginCase{"http://127.0.0.1:5173", "http://127.0.0.1:5173"},
                      OriginCase{"http://example.com:80", "http://example.com"},
                      OriginCase{"https://example.com:443", "https://example.com"},
                      OriginCase{"https://example.com:80", "https://example.com:80"},
                      OriginCase{"http://[::1]:8080", "http://[::1]:8080"}, OriginCase{"http://[::1]", "http://[::1]"},
                      OriginCase{"qox://localhost/", nullptr}, OriginCase{"qox://localhost/index.html", nullptr},
                      OriginCase{"qox://localhost?x=1", nullptr}, OriginCase{"qox://localhost#a", nullptr},
                      OriginCase{"https://user@example.com", nullptr}, OriginCase{"https://a:b@example.com", nullptr},
                      OriginCase{"qox://", nullptr}, OriginCase{"://localhost", nullptr}, OriginCase{"localhost", nullptr},
                      OriginCase{"", nullptr}, OriginCase{"null", nullptr}, OriginCase{"1http://x", nullptr},
                      OriginCase{"http://x:", nullptr}, OriginCase{"http://x:0", nullptr},
                      OriginCase{"http://x:65536", nullptr}, OriginCase{"http://x:12a", nullptr},
                      OriginCase{"http://x:000080", nullptr}, OriginCase{"http://[::1", nullptr},
                      OriginCase{"http://[]", nullptr}, OriginCase{"http://[::1]x", nullptr},
                      OriginCase{"http://exa mple.com", nullptr}, OriginCase{"http://example.com\n", nullptr}));

// Each test gets a fresh temporary folder. The record's parent folder `profile` is deliberately
// not created here, so a first grant has to create it.
class RecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/qox-mic-record.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        file = dir / "profile" / "mic-permission.json";
    }
    void TearDown() override {
        std::error_code ec;
        // Owner rights come back first, because remove_all cannot empty a folder it may not write
        // to. The error_code overloads keep a failed cleanup from throwing.
        fs::permissions(dir, fs::perms::owner_all, ec);
        fs::remove_all(dir, ec);
    }
    std::string read_file() const {
        std::ifstream in(file);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void write_file(const std::string& text) const {
        fs::create_directories(file.parent_path());
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before a record object reads it.
        std::ofstream(file) << text;
    }
    fs::path dir, file;
};

TEST_F(RecordTest, MissingFileGrantsNothing) {
    GrantedOrigins r(file);
    EXPECT_FALSE(r.contains("qox://localhost"));
    EXPECT_TRUE(r.origins().empty());
}

TEST_F(RecordTest, GrantIsKeptForTheNextStart) {
    {
        // This object is gone before `again` is built, so the second one can know the grant only
        // from the file.
        GrantedOrigins r(file);
        EXPECT_EQ(r.grant("qox://localhost"), std::nullopt);
        EXPECT_TRUE(r.contains("qox://localhost"));
        // A query is brought to canonical form before the lookup, so case does not matter, while a
        // text that is not an origin simply answers false.
        EXPECT_TRUE(r.contains("QOX://LOCALHOST"));
        EXPECT_FALSE(r.contains("qox://other"));
        EXPECT_FALSE(r.contains("qox://localhost/"));
    }
    GrantedOrigins again(file);
    EXPECT_TRUE(again.contains("qox://localhost"));
    EXPECT_EQ(again.origins(), std::vector<std::string>{"qox://localhost"});
    // No temporary file may be left beside the record after a successful write.
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask strips the file type bits from st_mode; the rest must be read and write for the
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RecordTest, GrantingTwiceLeavesOneEntry) {
    GrantedOrigins r(file);
    EXPECT_EQ(r.grant("http://127.0.0.1:5173"), std::nullopt);
    // Repeating a grant is a success, not an error, and adds no entry in memory or, as the fresh
    // object below shows, in the file.
    EXPECT_EQ(r.grant("http://127.0.0.1:5173"), std::nullopt);
    EXPECT_EQ(r.origins().size(), 1u);
    EXPECT_EQ(GrantedOrigins(file).origins(), std::vector<std::string>{"http://127.0.0.1:5173"});
}

TEST_F(RecordTest, AMalformedOriginIsRefusedAndNotStored) {
    GrantedOrigins r(file);
    auto err = r.grant("qox://localhost/path");
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->find("not an origin"), std::string::npos);
    // Refusal comes before any write, so not even an empty record appears.
    EXPECT_FALSE(fs::exists(file));
}

struct FileCase {
    const char* what;
    const char* text;
    std::vector<std::string> origins;
};

// RecordTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class RecordFile : public RecordTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(RecordFile, Reads) {
    write_file(GetParam().text);
    EXPECT_EQ(GrantedOrigins(file).origins(), GetParam().origins) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RecordFile,
    ::testing::Values(FileCase{"not JSON", "{microphone", {}}, FileCase{"an array", "[\"qox://localhost\"]", {}},
                      FileCase{"no key", "{}", {}}, FileCase{"key not a list", "{\"microphone\":\"qox://localhost\"}", {}},
                      FileCase{"entries that are not bare origins are skipped",
                               "{\"microphone\":[\"qox://localhost\",5,\"https://evil.example/x\",\"HTTP://A:80\"]}",
                               {"http://a", "qox://localhost"}}));

TEST_F(RecordTest, AFailedWriteKeepsTheRecordAsItWas) {
    GrantedOrigins r(file);
    ASSERT_EQ(r.grant("qox://localhost"), std::nullopt);
    // the profile folder replaced by a plain file: nothing can be written there, not even by root
    fs::remove_all(file.parent_path());
    std::ofstream(file.parent_path()) << "x";
    auto err = r.grant("http://127.0.0.1:5173");
    ASSERT_TRUE(err.has_value());
    EXPECT_FALSE(err->empty());
    // A grant that could not be saved must not count in memory either, while the earlier one still
    // does, although its file is gone.
    EXPECT_FALSE(r.contains("http://127.0.0.1:5173"));
    EXPECT_TRUE(r.contains("qox://localhost"));
}

TEST_F(RecordTest, AFolderInTheWayIsReportedAsAnError) {
    // a folder where the record file should be: the rename fails even for root
    fs::create_directories(file);
    // The child makes the folder non-empty, so it cannot be replaced as an empty one might be.
    fs::create_directories(file / "child");
    GrantedOrigins r(file);
    auto err = r.grant("qox://localhost");
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->find("os error"), std::string::npos) << *err;
    EXPECT_FALSE(r.contains("qox://localhost"));
    // The temporary file has to be cleaned up on the failure path as well.
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

}  // namespace
