// The update client's Qt side against a small HTTPS server of the test's own (QSslServer, a CA
// and certificate made by openssl, trusted through SSL_CERT_FILE), with minisign-made signatures.
#include <gtest/gtest.h>
#include <sodium.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QThread>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "updater/updater.h"

namespace fs = std::filesystem;
using nlohmann::json;
using qox::updater::Options;
using qox::updater::Updater;

namespace {

// Set by main before the tests run; the keys, certificates and the program folders of the tests
// all lie in it, and main removes it at the end.
fs::path g_dir;

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison.
std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary | std::ios::trunc) << data; }

// Output is discarded, so the exception carries the command itself. In main it ends the run with
// code 1 before any test has started.
void run(const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

std::string base64(const std::string& raw) {
    // The length from libsodium includes the closing NUL: 3 raw bytes need 4 characters and 5
    // bytes of room. The NUL is taken off again below.
    std::string out(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

// Runs the event loop until the condition holds. The test server lives in this same thread, so a
// plain sleep would keep it from answering the request being waited for.
template <class Pred>
bool wait_until(Pred pred, int ms = 30000) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > ms) return false;
        // Returns after at most about 20 ms of events, so the condition and the time limit are
        // looked at again even under constant traffic.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Answers each request with the raw response of its path, then closes.
class TinyHttps {
public:
    // Whole responses by request path, status line included; a path without an entry is answered
    // with 404. Tests may fill it after construction, since it is looked up when the request comes
    // in.
    std::map<std::string, std::string> responses;
    // Paths in order of arrival, also those answered with 404, so an empty list shows that no full
    // request came in.
    std::vector<std::string> requests;

    TinyHttps() {
        QSslConfiguration c = QSslConfiguration::defaultConfiguration();
        // The certificate and key files are made by main, so a server cannot be built before that;
        // first() would have nothing to return.
        c.setLocalCertificate(QSslCertificate::fromPath(QString::fromStdString((g_dir / "server.crt").string())).first());
        QFile kf(QString::fromStdString((g_dir / "server.key").string()));
        kf.open(QIODevice::ReadOnly);
        c.setPrivateKey(QSslKey(&kf, QSsl::Rsa, QSsl::Pem));
        server_.setSslConfiguration(c);
        // Port 0 takes a free port, which url() reads back. Addresses therefore have to be built
        // after construction.
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::pendingConnectionAvailable, [this] {
            // One signal may stand for several waiting connections, so all of them are taken.
            while (auto* s = qobject_cast<QSslSocket*>(server_.nextPendingConnection())) {
                // Each connection has its own buffer, kept alive by the handler that shares it.
                auto buf = std::make_shared<QByteArray>();
                QObject::connect(s, &QSslSocket::readyRead, s, [this, s, buf] {
                    *buf += s->readAll();
                    // A request can arrive in pieces; nothing is answered until the blank line
                    // that ends its headers is there.
                    if (!buf->contains("\r\n\r\n")) return;
                    const auto line = buf->left(buf->indexOf("\r\n")).split(' ');
                    // "GET /pkg HTTP/1.1" splits into three parts and the second is the path. A
                    // malformed line gives an empty path and so a 404.
                    const std::string path = line.size() > 1 ? line[1].toStdString() : "";
                    requests.push_back(path);
                    auto it = responses.find(path);
                    s->write(it != responses.end() ? QByteArray::fromStdString(it->second)
                                                   : QByteArray("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
                    // Qt sends the pending bytes before it closes, so the response is not cut
                    // here.
                    s->disconnectFromHost();
                });
                QObject::connect(s, &QSslSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(server_.serverPort()) + path; }

private:
    QSslServer server_;
};

// The length can be set apart from the body to act out a broken transfer: 5000 bytes sent under a
// Content-Length of 200000 look like a connection lost half way.
std::string ok_response(const std::string& body, std::optional<std::size_t> length = std::nullopt) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(length.value_or(body.size())) + "\r\nConnection: close\r\n\r\n" + body;
}

struct Fixture {
    // The public key is kept as base64 of the whole key file, the signature as the plain text of
    // its file; manifest() encodes the latter.
    std::string package, pubkey_setting, signature;
};

// Built on first use and shared by all tests, as making keys and signing run external programs. It
// needs g_dir, so it must not be called before main has set it.
const Fixture& fixture() {
    static const Fixture f = [] {
        Fixture f;
        // The bytes are the same in every run but do not simply repeat: i * 7 cycles every 256
        // bytes and i >> 9 shifts the cycle by one every 512, so byte 0 is 0 and byte 512 is 1. A
        // chunk written at the wrong place would change the file.
        for (int i = 0; i < 200'000; ++i) f.package.push_back(static_cast<char>(i * 7 + (i >> 9)));
        write_file(g_dir / "qox-new", f.package);
        const std::string d = g_dir.string(), m = QOX_MINISIGN;
        // -W makes a key without a password, so neither this command nor the signing below stops
        // for input.
        run(m + " -G -W -p " + d + "/k.pub -s " + d + "/k.key");
        // The text after -t is covered by the signature. The updater compares the version in it
        // with the manifest, so it has to stay in step with the "0.7.0" used in the tests.
        run(m + " -S -s " + d + "/k.key -m " + d + "/qox-new -x " + d + "/qox-new.minisig -t 'qox 0.7.0'");
        f.pubkey_setting = base64(read_file(g_dir / "k.pub"));
        f.signature = read_file(g_dir / "qox-new.minisig");
        return f;
    }();
    return f;
}

// The signature is the same whatever version is given, so "0.8.0" yields a manifest that disagrees
// with the signed "0.7.0".
std::string manifest(const std::string& version, const std::string& url) {
    return json{{"version", version},
                {"notes", "Исправления"},
                {"pub_date", "2026-12-15T06:00:00Z"},
                {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", base64(fixture().signature)}}}}}}
        .dump();
}

struct Client {
    // The server and the records come before the updater so that they are destroyed after it; the
    // updater's callbacks write into them.
    TinyHttps http;
    fs::path target;
    std::vector<json> events;
    // Set by the callback that takes the place of a restart, so a value here means that the
    // install went through.
    std::optional<std::string> installed;
    std::unique_ptr<Updater> updater;

    // An empty endpoint means this object's own server. Both callbacks hold this, so the object
    // must stay where it was built.
    explicit Client(std::string pubkey = fixture().pubkey_setting, std::string endpoint = "") {
        // The counter gives each client its own folder, app1, app2 and so on, which lets
        // files_beside() count the leftovers of one install alone.
        static int n = 0;
        target = g_dir / ("app" + std::to_string(++n)) / "qox";
        fs::create_directories(target.parent_path());
        write_file(target, "old program");
        Options o;
        o.endpoint = endpoint.empty() ? http.url("/updates/latest.json") : endpoint;
        o.pubkey = std::move(pubkey);
        // The version that the manifests are measured against: 0.7.0 is newer, 0.6.39 equal and
        // 0.6.1 older.
        o.current = *qox::config::SemVer::parse("0.6.39");
        o.executable = target.string();
        updater = std::make_unique<Updater>(
            o, [this](int channel, const json& m) { events.push_back({{"channel", channel}, {"m", m}}); },
            [this](const std::string& exe) { installed = exe; });
    }

    // Runs one command to its answer; nullopt when none came.
    std::optional<std::pair<bool, json>> call(const std::string& plugin, const std::string& cmd, json args = json::object(),
                                              int ms = 10000) {
        std::optional<std::pair<bool, json>> got;
        // handle() returns whether it knows the command; the result itself comes through the
        // callback, possibly later.
        EXPECT_TRUE(updater->handle(plugin, cmd, args, [&](bool ok, json v) { got = std::make_pair(ok, std::move(v)); }));
        // A successful install is not answered, so waiting for the answer alone would run into the
        // time limit.
        wait_until([&] { return got.has_value() || installed.has_value(); }, ms);
        return got;
    }
    // Counts the program itself too, so 1 means that no download or backup was left behind.
    std::size_t files_beside() const {
        return std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator());
    }
};

// The channel number 9 comes back in every recorded event, which ties the progress to the caller
// that asked for it.
json install_args(int rid) { return {{"rid", rid}, {"onEvent", {{"__qoxChannel", 9}}}}; }

}  // namespace

TEST(UpdaterClient, CheckAnswersTable) {
    struct Case {
        const char* name;
        std::string response;  // of /updates/latest.json
        bool ok;
        // On success this is compared in full, on failure it is searched for within the message,
        // so "check: " accepts any error of that step.
        std::string expect;    // the version, "null", or a part of the error
    };
    TinyHttps dummy;  // only for a URL of the package
    const std::string pkg = dummy.url("/pkg");
    auto j = [](const std::string& body) { return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body; };
    const std::vector<Case> cases = {
        {"newer", j(manifest("0.7.0", pkg)), true, "0.7.0"},
        {"same version", j(manifest("0.6.39", pkg)), true, "null"},
        {"older", j(manifest("0.6.1", pkg)), true, "null"},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", true, "null"},
        {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false, "check: "},
        {"server error", "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n", false, "check: "},
        {"not JSON", j("<html>"), false, "check: manifest: not a JSON object"},
        {"package over http", j(manifest("0.7.0", "http://127.0.0.1/pkg")), false, "not HTTPS"},
        // the fixture's package is signed as "qox 0.7.0"
        {"signed as an older build", j(manifest("0.8.0", pkg)), false, "check: the package is signed as 0.7.0, the manifest says 0.8.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client for each row, so no handle or response carries over from the one before.
        Client client;
        client.http.responses["/updates/latest.json"] = c.response;
        auto got = client.call("updater", "check");
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->first, c.ok) << got->second.dump();
        // No update is still a success: ok is true and the value is null, which the page can tell
        // from an error.
        if (c.expect == "null") {
            EXPECT_TRUE(got->second.is_null()) << got->second.dump();
        } else if (c.ok) {
            EXPECT_EQ(got->second["version"], c.expect);
            EXPECT_EQ(got->second["currentVersion"], "0.6.39");
            EXPECT_EQ(got->second["body"], "Исправления");
            EXPECT_EQ(got->second["date"], "2026-12-15T06:00:00Z");
            // This id names the found update in later calls, to install it or to release it.
            EXPECT_TRUE(got->second["rid"].is_number_integer());
        } else {
            ASSERT_TRUE(got->second.is_string());
            EXPECT_NE(got->second.get<std::string>().find(c.expect), std::string::npos) << got->second.dump();
        }
    }
}

TEST(UpdaterClient, RefusesBeforeAnyRequestWithoutHttpsOrKey) {
    {
        // The address is refused for its scheme, so it does not matter that no server of the test
        // listens there.
        Client client(fixture().pubkey_setting, "http://127.0.0.1:1/updates/latest.json");
        auto got = client.call("updater", "check");
        ASSERT_TRUE(got);
        EXPECT_FALSE(got->first);
        EXPECT_EQ(got->second, "check: the update endpoint is not an HTTPS URL");
    }
    {
        Client client("");
        auto got = client.call("updater", "check");
        ASSERT_TRUE(got);
        EXPECT_FALSE(got->first);
        EXPECT_EQ(got->second, "check: public key: the build has no update key");
        // The key is checked before the network is used: the server was up and its address valid,
        // yet nothing was asked of it.
        EXPECT_TRUE(client.http.requests.empty());
    }
}

TEST(UpdaterClient, VerifiedPackageReplacesTheExecutableWithProgress) {
    Client client;
    // The manifest contains the server's own port, so it can be written only once the client
    // exists.
    client.http.responses["/updates/latest.json"] = ok_response(manifest("0.7.0", client.http.url("/pkg")));
    client.http.responses["/pkg"] = ok_response(fixture().package);
    auto found = client.call("updater", "check");
    ASSERT_TRUE(found && found->first);
    auto got = client.call("updater", "download_and_install", install_args(found->second["rid"]));
    EXPECT_FALSE(got.has_value()) << "a successful install is never answered: the program restarts";
    // The callback gets the path of the replaced program, the same one that was given in the
    // options.
    ASSERT_EQ(client.installed, client.target.string());
    EXPECT_EQ(read_file(client.target), fixture().package);
    EXPECT_EQ(client.files_beside(), 1u);
    // At least the start, one progress report and the end.
    ASSERT_GE(client.events.size(), 3u);
    EXPECT_EQ(client.events.front(), (json{{"channel", 9}, {"m", {{"event", "Started"}, {"data", {{"contentLength", fixture().package.size()}}}}}}));
    EXPECT_EQ(client.events.back(), (json{{"channel", 9}, {"m", {{"event", "Finished"}}}}));
    std::size_t sum = 0;
    // Skips the first and the last event, which were checked above.
    for (std::size_t i = 1; i + 1 < client.events.size(); ++i) {
        EXPECT_EQ(client.events[i]["m"]["event"], "Progress");
        sum += client.events[i]["m"]["data"]["chunkLength"].get<std::size_t>();
    }
    // Each report carries the size of its own chunk, not a running total, so together they must
    // give all 200000 bytes.
    EXPECT_EQ(sum, fixture().package.size());
}

TEST(UpdaterClient, FailedDownloadsLeaveTheExecutableAlone) {
    auto tampered = fixture().package;
    // Flips a single bit and keeps the length, so only the signature check can notice the change.
    tampered[100] ^= 0x20;
    struct Case {
        const char* name;
        std::string response;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"tampered package", ok_response(tampered), "signature: the file does not match its signature"},
        {"cut short", ok_response(fixture().package.substr(0, 5000), fixture().package.size()), "download: "},
        {"missing", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "download: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        client.http.responses["/updates/latest.json"] = ok_response(manifest("0.7.0", client.http.url("/pkg")));
        client.http.responses["/pkg"] = c.response;
        auto found = client.call("updater", "check");
        ASSERT_TRUE(found && found->first);
        auto got = client.call("updater", "download_and_install", install_args(found->second["rid"]));
        ASSERT_TRUE(got.has_value());
        EXPECT_FALSE(got->first);
        EXPECT_NE(got->second.get<std::string>().find(c.error), std::string::npos) << got->second.dump();
        EXPECT_FALSE(client.installed);
        // The old program must be intact after each failure, which means that the package is
        // checked before it takes the program's place.
        EXPECT_EQ(read_file(client.target), "old program");
        EXPECT_EQ(client.files_beside(), 1u) << "the download was not removed";
        // A failure also ends the installing state, which would otherwise still be reported after
        // the error was answered.
        EXPECT_FALSE(client.updater->installing());
    }
}

TEST(UpdaterClient, HandlesAreReleasedOnce) {
    Client client;
    client.http.responses["/updates/latest.json"] = ok_response(manifest("0.7.0", client.http.url("/pkg")));
    auto found = client.call("updater", "check");
    ASSERT_TRUE(found && found->first);
    const int rid = found->second["rid"];
    // Releasing a live handle succeeds with null as its value.
    EXPECT_EQ(client.call("resources", "close", {{"rid", rid}}), std::make_optional(std::make_pair(true, json(nullptr))));
    auto again = client.call("resources", "close", {{"rid", rid}});
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->first);
    // A released id is refused here as well, so a closed update cannot be installed.
    auto install = client.call("updater", "download_and_install", install_args(rid));
    ASSERT_TRUE(install);
    EXPECT_FALSE(install->first);
    EXPECT_EQ(install->second, "resource id " + std::to_string(rid) + " is invalid");
    // The id is already invalid, yet the message is about onEvent: the arguments are checked
    // before the handle is looked up.
    auto bad = client.call("updater", "download_and_install", {{"rid", rid}});
    ASSERT_TRUE(bad);
    EXPECT_NE(bad->second.get<std::string>().find("onEvent"), std::string::npos);
    // An unknown command gives false and is left to the caller, so there is no answer to wait for.
    EXPECT_FALSE(client.updater->handle("updater", "install", json::object(), [](bool, json) {}));
}

int main(int argc, char** argv) {
    // mkdtemp writes the final name into this array, so it has to be writable and not a string
    // literal.
    char tmpl[] = "/tmp/qox-updater-client.XXXXXX";
    g_dir = mkdtemp(tmpl);
    // Stays 1 when the setup throws, so a missing openssl counts as a failed run and not as an
    // empty pass.
    int rc = 1;
    try {
        const std::string d = g_dir.string();
        run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/ca.key -out " + d +
            "/ca.crt -days 2 -subj '/CN=Qox test CA' -addext basicConstraints=critical,CA:TRUE");
        run("openssl req -newkey rsa:2048 -nodes -keyout " + d + "/server.key -out " + d + "/server.csr -subj /CN=127.0.0.1");
        // The address is listed as an IP in subjectAltName because the client checks the host of
        // the URL against it; the name in the subject alone is not enough for an address.
        write_file(g_dir / "server.ext", "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
        run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.crt -CAkey " + d + "/ca.key -CAcreateserial -out " + d +
            "/server.crt -days 2 -extfile " + d + "/server.ext");
        // Set before the application object and any TLS use, since OpenSSL takes the file from the
        // environment when it loads its default certificates. Without it the test CA is unknown
        // and every request fails.
        setenv("SSL_CERT_FILE", (g_dir / "ca.crt").c_str(), 1);
        QCoreApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        rc = RUN_ALL_TESTS();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    // Reached after a normal run and after a caught exception alike, so the keys do not stay in
    // /tmp. The application object is gone by then.
    fs::remove_all(g_dir);
    return rc;
}
