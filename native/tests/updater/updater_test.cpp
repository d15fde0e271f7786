/*
 * Exercises the updater from signature to restart: minisign verification, manifest parsing,
 * version ordering, the download sink, staged installation and the exec into a new image. One
 * lazily built fixture runs the real minisign tool and is shared by the signature and manifest
 * tests; a global gtest environment deletes its folder at the end. Two helpers drive the library
 * in the order it needs (parse key, parse signature, hash, verify; then start, write, finish) and
 * hand back the first error. The tables match refusals by substring, so rewording an error message
 * can break them. Install and restart tests work on real files and processes in temporary folders.
 */
#include <gtest/gtest.h>
#include <sodium.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "updater/download.h"
#include "updater/install.h"
#include "updater/manifest.h"
#include "updater/minisign.h"

namespace fs = std::filesystem;
using namespace qox::updater;
using qox::config::SemVer;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, const std::string& data) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << data;
}

std::string base64(const std::string& raw) {
    // The encoded length libsodium reports counts the terminating NUL, so the buffer is one
    // character longer than the text until the last line trims it.
    std::string out(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // the terminating NUL
    return out;
}

// Splits on newlines and drops them. A final newline adds no empty last element, and empty text
// gives an empty vector, so callers that index the result need text known to have that many lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string l; std::getline(s, l);) out.push_back(l);
    return out;
}

// Ends each line with a newline, the last one too, which makes it the inverse of lines() for text
// that ends in a newline.
std::string join(const std::vector<std::string>& ls) {
    std::string out;
    for (const auto& l : ls) out += l + "\n";
    return out;
}

// Two key pairs and signatures of one package, all made by the minisign tool.
struct Keys {
    fs::path dir;
    std::string package, pub_a, pub_b, sig_a, sig_a_legacy, sig_b;
};

const Keys& keys();

// Removes the key folder once every test ran (if any test made it).
struct RemoveKeys : ::testing::Environment {
    // Stays empty until keys() has created its folder. TearDown looks at this path instead of
    // calling keys(), which would generate the keys just to delete them.
    static inline fs::path made;
    void TearDown() override {
        if (!made.empty()) fs::remove_all(made);
    }
};
// Registered during static initialisation, so it is in place before the tests run. gtest takes
// ownership of the environment, so nothing here deletes it.
[[maybe_unused]] const auto* const kRemoveKeys = ::testing::AddGlobalTestEnvironment(new RemoveKeys);

const Keys& keys() {
    // The function-local static runs the minisign commands on the first call and every later
    // caller gets the same object. Tests must therefore copy what they want to alter.
    static const Keys k = [] {
        Keys k;
        char tmpl[] = "/tmp/qox-updater-test.XXXXXX";
        k.dir = mkdtemp(tmpl);
        // Recorded before any command runs, so the folder is still removed when one of them
        // throws.
        RemoveKeys::made = k.dir;
        std::string pkg;
        // Fixed bytes, so each run signs the same package. The multiplication alone would repeat
        // every 256 bytes; mixing in i >> 7 makes neighbouring blocks differ. The size is
        // deliberately no multiple of 4096: check() feeds 73 full pieces and a last one of 992
        // bytes.
        for (int i = 0; i < 300'000; ++i) pkg.push_back(static_cast<char>((i * 131) ^ (i >> 7)));
        write_file(k.dir / "qox", pkg);
        const std::string m = QOX_MINISIGN, d = k.dir.string();
        // Discards the tool's output and turns a non-zero status into an exception, so a broken
        // minisign set-up stops the test instead of leaving empty signatures to compare.
        auto run = [](const std::string& cmd) {
            if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
        };
        // -W creates the secret key without a password; otherwise the tool would wait for one to
        // be typed.
        run(m + " -G -W -p " + d + "/a.pub -s " + d + "/a.key");
        run(m + " -G -W -p " + d + "/b.pub -s " + d + "/b.key");
        run(m + " -S -s " + d + "/a.key -m " + d + "/qox -x " + d + "/a.sig -t 'qox 0.7.0'");
        // -l asks for the legacy format, which signs the package bytes themselves rather than
        // their hash. It is the way this fixture gets a signature that sends check() down its
        // verify_message branch.
        run(m + " -S -l -s " + d + "/a.key -m " + d + "/qox -x " + d + "/a-legacy.sig -t 'qox 0.7.0'");
        run(m + " -S -s " + d + "/b.key -m " + d + "/qox -x " + d + "/b.sig -t 'qox 0.7.0'");
        k.package = pkg;
        k.pub_a = read_file(k.dir / "a.pub");
        k.pub_b = read_file(k.dir / "b.pub");
        k.sig_a = read_file(k.dir / "a.sig");
        k.sig_a_legacy = read_file(k.dir / "a-legacy.sig");
        k.sig_b = read_file(k.dir / "b.sig");
        return k;
    }();
    return k;
}

// Verifies as the update client does: the key from its build setting, the signature file as the
// manifest carries it, prehashed when the signature says so.
std::optional<std::string> check(const std::string& pub_file, const std::string& sig_file, const std::string& data) {
    // The setting holds the whole public key file in base64, not just its key line, hence the
    // encoding of the file text first.
    auto key = parse_public_key_setting(base64(pub_file));
    // The parsers return a variant whose string alternative is the refusal. It must be ruled out
    // before std::get, which throws on the wrong alternative.
    if (auto* e = std::get_if<std::string>(&key)) return *e;
    auto sig = parse_signature(sig_file);
    if (auto* e = std::get_if<std::string>(&sig)) return *e;
    const auto& s = std::get<Signature>(sig);
    // A prehashed signature covers a digest, so the data can go through in pieces as a download
    // would. A legacy one covers the bytes themselves and needs the whole package at once.
    if (s.prehashed) {
        Prehash h;
        for (std::size_t i = 0; i < data.size(); i += 4096) h.update(data.data() + i, std::min<std::size_t>(4096, data.size() - i));
        return verify_prehashed(std::get<PublicKey>(key), s, h.finish());
    }
    return verify_message(std::get<PublicKey>(key), s, data);
}

}  // namespace

TEST(Signature, TableOfCases) {
    const Keys& k = keys();
    auto tampered = k.package;
    // Flips a single bit and keeps the size, so only the cryptographic check can notice the
    // change.
    tampered[tampered.size() / 2] ^= 0x01;
    // Replaces one line of a signature file, counted from zero: 0 is the untrusted comment, 1 the
    // signature, 2 the trusted comment, 3 the global signature.
    auto with_line = [](const std::string& sig, int n, const std::string& line) {
        auto ls = lines(sig);
        ls[n] = line;
        return join(ls);
    };
    auto sig_a_lines = lines(k.sig_a), sig_b_lines = lines(k.sig_b);
    auto raw_sig = base64_decode(sig_a_lines[1]);
    ASSERT_TRUE(raw_sig);
    std::string unknown_alg(raw_sig->begin(), raw_sig->end());
    // Changes the second byte of the algorithm mark and nothing else. Length and base64 stay
    // valid, so the refusal has to come from the algorithm check and not from the malformed-line
    // one.
    unknown_alg[1] = 'X';

    struct Case {
        const char* name;
        std::string pub, sig, data;
        std::optional<std::string> error;  // substring of the refusal; nullopt = accepted
    };
    // Each refusal row spoils one input and leaves the others good, so the expected text shows
    // which check fired. In the trusted comment rows the package still matches its own signature;
    // what fails is the global signature, which also covers the comment. The row named for another
    // file borrows key b's global line, made over the same package.
    const std::vector<Case> cases = {
        {"good prehashed", k.pub_a, k.sig_a, k.package, std::nullopt},
        {"good legacy", k.pub_a, k.sig_a_legacy, k.package, std::nullopt},
        {"good, key line only", lines(k.pub_a)[1] + "\n", k.sig_a, k.package, std::nullopt},
        {"tampered package", k.pub_a, k.sig_a, tampered, "does not match its signature"},
        {"tampered package, legacy", k.pub_a, k.sig_a_legacy, tampered, "does not match its signature"},
        {"truncated package", k.pub_a, k.sig_a, k.package.substr(0, 1000), "does not match its signature"},
        {"wrong key", k.pub_b, k.sig_a, k.package, "another key"},
        {"signed with the other key", k.pub_a, k.sig_b, k.package, "another key"},
        {"tampered trusted comment", k.pub_a, with_line(k.sig_a, 2, "trusted comment: qox 9.9.9"), k.package,
         "trusted comment does not match"},
        {"global signature of another file", k.pub_a, with_line(k.sig_a, 3, sig_b_lines[3]), k.package,
         "trusted comment does not match"},
        {"three lines", k.pub_a, join({sig_a_lines[0], sig_a_lines[1], sig_a_lines[2]}), k.package, "expected 4 lines"},
        {"empty file", k.pub_a, "", k.package, "expected 4 lines"},
        {"no untrusted comment", k.pub_a, with_line(k.sig_a, 0, "comment: x"), k.package, "no untrusted comment"},
        {"no trusted comment prefix", k.pub_a, with_line(k.sig_a, 2, "qox 0.7.0"), k.package, "no trusted comment"},
        {"signature line not base64", k.pub_a, with_line(k.sig_a, 1, "!!!not base64!!!"), k.package, "signature line is malformed"},
        {"signature line too short", k.pub_a, with_line(k.sig_a, 1, sig_a_lines[1].substr(0, 40)), k.package,
         "signature line is malformed"},
        {"global signature line malformed", k.pub_a, with_line(k.sig_a, 3, "AAAA"), k.package, "global signature line is malformed"},
        {"unknown algorithm", k.pub_a, with_line(k.sig_a, 1, base64(unknown_alg)), k.package, "unknown algorithm"},
        {"public key malformed", "untrusted comment: x\nAAAA\n", k.sig_a, k.package, "not a minisign key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = check(c.pub, c.sig, c.data);
        if (!c.error) {
            EXPECT_EQ(got, std::nullopt) << *got;
        } else {
            // A failed ASSERT leaves the whole test, so later rows do not run; it is needed here
            // because the next line dereferences the value.
            ASSERT_TRUE(got.has_value());
            EXPECT_NE(got->find(*c.error), std::string::npos) << *got;
        }
    }
}

TEST(Signature, BuildSettingWithoutKeyIsRefused) {
    for (const char* setting : {"", "   ", "%%%"}) {
        auto k = parse_public_key_setting(setting);
        ASSERT_TRUE(std::holds_alternative<std::string>(k)) << setting;
    }
    auto k = parse_public_key_setting(base64(keys().pub_a));
    ASSERT_TRUE(std::holds_alternative<PublicKey>(k));
    // The 152-character form the build setting has.
    EXPECT_EQ(base64(keys().pub_a).size(), 152u);
}

TEST(Manifest, TableOfCases) {
    const std::string sig = base64(keys().sig_a);
    // Pastes its arguments into the JSON without escaping, so they must hold no quotes or
    // backslashes. The notes are Cyrillic to show that UTF-8 text comes through parsing unchanged.
    auto doc = [&](const std::string& version, const std::string& url, const std::string& signature) {
        return R"({"version":")" + version + R"(","notes":"Исправления","pub_date":"2026-12-15T06:00:00Z",)" +
               R"("platforms":{"linux-x86_64":{"url":")" + url + R"(","signature":")" + signature + R"("}}})";
    };
    const std::string url = "https://127.0.0.1:8790/updates/qox-0.7.0";
    struct Case {
        const char* name;
        std::string json;
        std::string platform;
        std::optional<std::string> error;
        std::string version;
    };
    // Rows with an error leave the version blank because it is not compared. The malformed
    // signature row is valid base64 that decodes to one line, so it passes the base64 check and is
    // refused by the check for 4 lines.
    const std::vector<Case> cases = {
        {"good", doc("0.7.0", url, sig), "linux-x86_64", std::nullopt, "0.7.0"},
        {"v prefix", doc("v0.7.1", url, sig), "linux-x86_64", std::nullopt, "0.7.1"},
        {"pre-release", doc("0.7.0-beta.2", url, sig), "linux-x86_64", std::nullopt, "0.7.0-beta.2"},
        {"not JSON", "<html>", "linux-x86_64", "not a JSON object", ""},
        {"a list", "[]", "linux-x86_64", "not a JSON object", ""},
        {"no version", R"({"platforms":{}})", "linux-x86_64", "no version", ""},
        {"short version", doc("0.7", url, sig), "linux-x86_64", "not a semantic version", ""},
        {"no platforms", R"({"version":"0.7.0"})", "linux-x86_64", "no platforms", ""},
        {"other platform only", doc("0.7.0", url, sig), "linux-aarch64", "no package for linux-aarch64", ""},
        {"plain http", doc("0.7.0", "http://127.0.0.1/qox", sig), "linux-x86_64", "not HTTPS", ""},
        {"no url", doc("0.7.0", "", sig), "linux-x86_64", "not HTTPS", ""},
        {"signature not base64", doc("0.7.0", url, "***"), "linux-x86_64", "not base64", ""},
        {"signature file malformed", doc("0.7.0", url, base64("untrusted comment: x\n")), "linux-x86_64", "expected 4 lines", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parse_manifest(c.json, c.platform);
        if (c.error) {
            ASSERT_TRUE(std::holds_alternative<std::string>(got));
            EXPECT_NE(std::get<std::string>(got).find(*c.error), std::string::npos) << std::get<std::string>(got);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<Manifest>(got)) << std::get<std::string>(got);
        const auto& m = std::get<Manifest>(got);
        EXPECT_EQ(m.version.to_string(), c.version);
        EXPECT_EQ(m.url, url);
        EXPECT_EQ(m.notes, "Исправления");
        EXPECT_EQ(m.date, "2026-12-15T06:00:00Z");
        // The manifest carries the signature file in base64, while the parsed field holds the
        // decoded text, ready for parse_signature().
        EXPECT_EQ(m.signature, keys().sig_a);
    }
    // Ties this test to a build for x86-64 Linux; a port to another platform has to change the
    // expected key.
    EXPECT_EQ(platform_key(), "linux-x86_64");
}

// The trusted comment is covered by the signature, so its version is what ties a package to a
// number. In the 0.6.1 row a genuine old package offered as 0.7.0 is refused for the mismatch;
// with 0.7.0 in both places and 0.7.0 running, the versions agree and the "newer" rule refuses it.
TEST(Version, SignedVersionMustBeTheManifestsAndNewer) {
    // Dereferences the parse result unchecked, so the manifest and current columns must hold full
    // semantic versions. Malformed text belongs in the comment column only.
    const auto v = [](const char* t) { return *SemVer::parse(t); };
    struct Case {
        const char* comment;
        const char* manifest;
        const char* current;
        const char* error;  // a part of the refusal, or nullptr
    } cases[] = {
        {"qox 0.7.0", "0.7.0", "0.6.39", nullptr},
        {"qox v0.7.0 stable", "0.7.0", "0.6.39", nullptr},
        {"qox 0.7.0-beta.2", "0.7.0-beta.2", "0.6.39", nullptr},
        {"qox 0.6.1", "0.7.0", "0.6.39", "signed as 0.6.1, the manifest says 0.7.0"},
        {"qox 0.7.0", "0.7.0", "0.7.0", "not newer than 0.7.0"},
        {"qox 0.7.0", "0.7.0", "0.8.0", "not newer than 0.8.0"},
        {"qox 0.7.0-beta.1", "0.7.0", "0.6.39", "signed as 0.7.0-beta.1"},
        {"timestamp:1765778400\tfile:qox", "0.7.0", "0.6.39", "names no version"},
        {"qox", "0.7.0", "0.6.39", "names no version"},
        {"qox 0.7", "0.7.0", "0.6.39", "names no version"},
        {"", "0.7.0", "0.6.39", "names no version"},
    };
    for (const auto& c : cases) {
        const auto e = signed_version_error(c.comment, v(c.manifest), v(c.current));
        if (!c.error) {
            EXPECT_EQ(e, std::nullopt) << c.comment << ": " << e.value_or("");
        } else {
            ASSERT_TRUE(e) << c.comment;
            EXPECT_NE(e->find(c.error), std::string::npos) << *e;
        }
    }
}

TEST(Version, OnlyStrictlyNewerIsAnUpdate) {
    struct Case {
        const char* current;
        const char* candidate;
        bool newer;
    };
    // Follows semantic version precedence. Parts compare as numbers, so 0.10.0 is above 0.9.0 and
    // beta.10 above beta.2. A pre-release ranks below its release, and a longer one above its own
    // prefix (beta, then beta.1). A numeric identifier ranks below a textual one, which is why
    // 0.7.0-1 is no update for 0.7.0-alpha.
    const Case cases[] = {
        {"0.6.39", "0.7.0", true},       {"0.6.39", "0.6.39", false},      {"0.6.39", "0.6.38", false},
        {"0.6.39", "0.6.40", true},      {"0.6.39", "0.10.0", true},       {"0.9.0", "0.10.0", true},
        {"1.0.0", "0.99.99", false},     {"0.6.39", "0.6.40-beta.1", true}, {"0.7.0", "0.7.0-rc.1", false},
        {"0.7.0-beta.2", "0.7.0-beta.10", true}, {"0.7.0-beta", "0.7.0-beta.1", true}, {"0.7.0-rc.1", "0.7.0", true},
        {"0.7.0-alpha", "0.7.0-1", false},
    };
    for (const auto& c : cases) {
        auto cur = SemVer::parse(c.current), cand = SemVer::parse(c.candidate);
        ASSERT_TRUE(cur && cand) << c.current << " " << c.candidate;
        EXPECT_EQ(is_newer(*cur, *cand), c.newer) << c.current << " -> " << c.candidate;
    }
}

namespace {

// Keeps both what the sink reported and what reached the disk, so a test can compare events, bytes
// and hash from the same run.
struct SinkRun {
    std::vector<nlohmann::json> events;
    std::optional<std::string> error;
    std::string written;
    std::array<std::uint8_t, 64> hash{};
};

// Feeds chunks into a sink over a real file and collects what it reported.
SinkRun feed(std::optional<std::uint64_t> announced, const std::vector<std::string>& chunks, std::uint64_t max = 1 << 20) {
    SinkRun run;
    char tmpl[] = "/tmp/qox-sink.XXXXXX";
    int fd = mkstemp(tmpl);
    {
        // The inner scope ends the sink before the descriptor is closed. Its callback refers to
        // run, which outlives it.
        DownloadSink sink(fd, max, [&](const nlohmann::json& e) { run.events.push_back(e); });
        run.error = sink.start(announced);
        for (const auto& c : chunks) {
            // Stops at the first error, and finish() is reached only without one, so run.error
            // names the step that failed first.
            if (run.error) break;
            run.error = sink.write(c.data(), c.size());
        }
        if (!run.error) run.error = sink.finish();
        run.hash = sink.hash();
    }
    close(fd);
    run.written = read_file(tmpl);
    unlink(tmpl);
    return run;
}

}  // namespace

TEST(Download, ProgressEventsFollowTheChunks) {
    auto r = feed(10, {"abcd", "efgh", "ij"});
    ASSERT_EQ(r.error, std::nullopt) << *r.error;
    // chunkLength is the size of that one chunk, not a running total: 4, 4 and 2 add up to the
    // announced 10.
    const std::vector<nlohmann::json> want = {
        {{"event", "Started"}, {"data", {{"contentLength", 10}}}},
        {{"event", "Progress"}, {"data", {{"chunkLength", 4}}}},
        {{"event", "Progress"}, {"data", {{"chunkLength", 4}}}},
        {{"event", "Progress"}, {"data", {{"chunkLength", 2}}}},
        {{"event", "Finished"}},
    };
    EXPECT_EQ(r.events, want);
    EXPECT_EQ(r.written, "abcdefghij");
    // Hashing the text in one update must equal the sink's hash over three writes, since chunk
    // borders do not affect the digest. This lets the package be verified without reading it
    // again.
    Prehash whole;
    whole.update("abcdefghij", 10);
    EXPECT_EQ(r.hash, whole.finish());
}

TEST(Download, WithoutAnnouncedSizeStartsWithNoLength) {
    auto r = feed(std::nullopt, {"abc", "de"});
    ASSERT_EQ(r.error, std::nullopt);
    ASSERT_EQ(r.events.size(), 4u);
    // With no announced size, data is still present as an empty object, so a reader of the event
    // can look for contentLength without first testing for data.
    EXPECT_EQ(r.events[0], (nlohmann::json{{"event", "Started"}, {"data", nlohmann::json::object()}}));
    EXPECT_EQ(r.events[3]["event"], "Finished");
}

TEST(Download, FailuresTable) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> announced;
        std::vector<std::string> chunks;
        std::uint64_t max;
        const char* error;
    };
    // Each row fails at a different point. 6 bytes of 10 are noticed only when the stream ends; 3
    // bytes fit an announced 4, but the next 2 make 5. An announced 100 is over the ceiling of 50
    // before any byte arrives. With no announced size the first 10 bytes pass a ceiling of 15 and
    // the second 10 would make 20.
    const Case cases[] = {
        {"ended early", 10, {"abcdef"}, 1 << 20, "ended after 6 of 10 bytes"},
        {"more than announced", 4, {"abc", "de"}, 1 << 20, "more bytes than announced"},
        {"announced above the ceiling", 100, {}, 50, "larger than 50 bytes"},
        {"unannounced above the ceiling", std::nullopt, {"0123456789", "0123456789"}, 15, "larger than 15 bytes"},
        {"empty", std::nullopt, {}, 1 << 20, "empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = feed(c.announced, c.chunks, c.max);
        ASSERT_TRUE(r.error.has_value());
        EXPECT_NE(r.error->find(c.error), std::string::npos) << *r.error;
        // No "Finished" after a failure: the page never sees a failed download as complete.
        for (const auto& e : r.events) EXPECT_NE(e["event"], "Finished");
    }
}

TEST(Install, StagedFileReplacesTargetKeepingItsMode) {
    char tmpl[] = "/tmp/qox-install.XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    const fs::path target = dir / "qox";
    write_file(target, "old program");
    // A mode unlike the 0600 of a staged file, so finding 0750 afterwards proves that it was
    // carried over from the target.
    chmod(target.c_str(), 0750);
    struct stat before {};
    stat(target.c_str(), &before);

    std::string err;
    auto staged = stage_beside(target.string(), &err);
    ASSERT_TRUE(staged) << err;
    // Staging in the target's own folder keeps both on one file system, which rename needs to swap
    // them in a single step.
    EXPECT_EQ(fs::path(staged->path).parent_path(), dir);
    struct stat st {};
    fstat(staged->fd, &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a staged download must not be executable";
    ASSERT_EQ(write(staged->fd, "new program", 11), 11);

    ASSERT_EQ(install_staged(*staged, target.string()), std::nullopt);
    EXPECT_EQ(read_file(target), "new program");
    struct stat after {};
    // Looked up by path again, because after the rename the name leads to a different inode. That
    // difference matters for a running program: the old inode lives on for the process that
    // executes it, whereas Linux refuses to open a running executable for writing.
    stat(target.c_str(), &after);
    EXPECT_EQ(after.st_mode & 0777, 0750u);
    EXPECT_NE(after.st_ino, before.st_ino) << "replaced by rename, not rewritten in place";
    EXPECT_FALSE(fs::exists(staged->path));
    fs::remove_all(dir);
}

TEST(Install, DiscardRemovesTheStagedFileAndLeavesTheTarget) {
    char tmpl[] = "/tmp/qox-install.XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    const fs::path target = dir / "qox";
    write_file(target, "old program");
    std::string err;
    auto staged = stage_beside(target.string(), &err);
    ASSERT_TRUE(staged) << err;
    // Copied before the call, so the check below does not depend on what discard_staged() does to
    // the object.
    const std::string path = staged->path;
    discard_staged(*staged);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(read_file(target), "old program");
    // Counts folder entries rather than testing one name, so a leftover under any other name would
    // show up too.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    fs::remove_all(dir);
}

TEST(Install, StagingSweepsWhatAnEarlierRunLeft) {
    char tmpl[] = "/tmp/qox-install.XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    write_file(dir / "qox", "old program");
    // Carries the staged files' name prefix, as an interrupted run would leave it. The directory
    // below has the same prefix and must survive, so a match on the name alone is not enough to
    // delete.
    write_file(dir / ".qox-update-AbC123", "half a download");
    write_file(dir / "notes.txt", "the user's");
    fs::create_directory(dir / ".qox-update-dir");
    std::string err;
    auto staged = stage_beside((dir / "qox").string(), &err);
    ASSERT_TRUE(staged) << err;
    EXPECT_FALSE(fs::exists(dir / ".qox-update-AbC123"));
    EXPECT_TRUE(fs::exists(dir / "notes.txt"));
    EXPECT_TRUE(fs::exists(dir / ".qox-update-dir")) << "only plain files of ours go";
    // The sweep must not take the file that this same call has just created.
    EXPECT_TRUE(fs::exists(staged->path));
    discard_staged(*staged);
    fs::remove_all(dir);
}

TEST(Install, FailedRenameRemovesTheStagedFile) {
    char tmpl[] = "/tmp/qox-install.XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    fs::create_directory(dir / "qox");
    write_file(dir / "qox" / "keep", "x");  // a non-empty directory cannot be renamed over
    std::string err;
    auto staged = stage_beside((dir / "qox").string(), &err);
    // Staging succeeds although the target is a directory, as it only needs the folder around it.
    // The failure is thus left to the rename in install_staged(), which must then clean up by
    // itself.
    ASSERT_TRUE(staged) << err;
    const std::string path = staged->path;
    auto e = install_staged(*staged, (dir / "qox").string());
    ASSERT_TRUE(e.has_value());
    EXPECT_NE(e->find("rename"), std::string::npos) << *e;
    EXPECT_FALSE(fs::exists(path));
    fs::remove_all(dir);
}

TEST(Install, CurrentExecutableIsThisTest) {
    std::string err;
    auto exe = current_executable(&err);
    ASSERT_TRUE(exe) << err;
    // Compares with the name of the test binary, so renaming the build target means changing this
    // line.
    EXPECT_EQ(fs::path(*exe).filename(), "updater_test");
}


TEST(Restart, NewImageGetsNoDescriptorsAndNoHelpersOfTheOld) {
    char tmpl[] = "/tmp/qox-restart.XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    const std::string out = (dir / "fds").string();
    // restart_into() replaces the process that calls it, so it runs in a child and the test stays
    // alive to look at the results.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The old image: a helper process of its own and a descriptor without close-on-exec.
        pid_t helper = fork();
        if (helper == 0) {
            // Sleeps until a signal ends it, so the helper does not go away by itself before the
            // check at the end.
            pause();
            _exit(0);
        }
        int leaked = open("/dev/null", O_RDONLY);
        (void)leaked;
        // The temporary stream closes at the end of this statement, which flushes the pid to disk.
        // A named stream would still hold it in its buffer when exec discards the process memory.
        std::ofstream(dir / "helper") << helper;
        // exec lets ls take the shell's place, so the list shows the descriptors of the new image
        // itself, with standard output sent to the file.
        std::string script = "exec ls /proc/self/fd > " + out;
        char a0[] = "old", a1[] = "-c";
        std::vector<char*> argv = {a0, a1, script.data(), nullptr};
        restart_into("/bin/sh", argv.data());
        // Reached only if restart_into() returns. The status 127 then fails the check in the
        // parent, and _exit keeps this copy from running on into gtest's own shutdown.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // 0, 1, 2 and the one ls reads the directory through: nothing else came along.
    auto fds = lines(read_file(out));
    // The count catches a missing or extra descriptor; the loop below names the one that came
    // through.
    EXPECT_EQ(fds.size(), 4u);
    for (const auto& fd : fds) EXPECT_LE(std::stoi(fd), 3) << "descriptor " << fd << " survived the restart";
    const pid_t helper = std::stoi(read_file(dir / "helper"));
    // Signal 0 delivers nothing and only asks whether the pid exists. A helper that was killed but
    // not yet reaped would still count as existing, so it has to be gone completely by now.
    EXPECT_NE(kill(helper, 0), 0) << "the old image's helper is still running";
    fs::remove_all(dir);
}
