/*
 * Carries an update from the page's command to the replaced executable. A check fetches the
 * manifest and stores a usable one in updates_ under a number; an install takes that number,
 * streams the package through a DownloadSink into a file beside the executable, verifies it once
 * the reply has finished, and then renames it into place. Network signals drive the work, so
 * commands usually return before their answer is known. installing_ keeps a second installation
 * from starting meanwhile.
 */
#include "updater/updater.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

#include <unistd.h>

#include <memory>

#include "updater/download.h"
#include "updater/install.h"
#include "updater/minisign.h"

namespace qox::updater {
namespace {

using Json = nlohmann::json;

// 1 << 20 is 1048576 bytes, the 1 MiB named in check's error text; the two have to change
// together.
constexpr qint64 kMaxManifestBytes = 1 << 20;

// The system's roots, plus the bundle named by SSL_CERT_FILE as OpenSSL programs read it (Qt's
// own TLS set-up does not look at that variable).
QSslConfiguration tls_configuration() {
    QSslConfiguration c = QSslConfiguration::defaultConfiguration();
    const QString bundle = qEnvironmentVariable("SSL_CERT_FILE");
    if (!bundle.isEmpty()) {
        auto extra = QSslCertificate::fromPath(bundle, QSsl::Pem);
        if (!extra.isEmpty()) {
            // setCaCertificates replaces the whole list, so the extra certificates are appended to
            // a copy of the existing one. A bundle that yields none leaves the defaults in force.
            auto cas = c.caCertificates();
            cas += extra;
            c.setCaCertificates(cas);
        }
    }
    return c;
}

QNetworkRequest request_for(const QUrl& url, std::chrono::milliseconds stall) {
    // Built at the first request and kept, so a later change of SSL_CERT_FILE has no effect in
    // this process.
    static const QSslConfiguration tls = tls_configuration();
    QNetworkRequest req(url);
    req.setSslConfiguration(tls);
    // Never from https to http; certificate and host name checks stay Qt's defaults.
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    // A cached manifest could hide a newer release.
    req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    // Limits the time without any transfer, not the whole duration, so a slow but steady download
    // goes on.
    req.setTransferTimeout(static_cast<int>(stall.count()));
    // Sizes and hashes are of the bytes as served, so ask for them without transfer compression.
    req.setRawHeader("Accept-Encoding", "identity");
    return req;
}

std::string reply_error(const char* step, QNetworkReply* r) {
    return std::string(step) + ": " + r->errorString().toStdString();
}

// Gives 0 when the reply carries no HTTP status, which callers treat as any other unexpected one.
int status_of(QNetworkReply* r) { return r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); }

// Reads a staged file back for a legacy signature, which covers the file itself.
std::optional<std::string> read_back(int fd, std::uint64_t size) {
    std::string data(size, '\0');
    std::uint64_t done = 0;
    while (done < size) {
        // pread takes its own offset, so the position left by the writes does not matter. A file
        // shorter than size gives 0 and ends in nullopt.
        ssize_t n = ::pread(fd, data.data() + done, size - done, static_cast<off_t>(done));
        if (n <= 0) return std::nullopt;
        done += static_cast<std::uint64_t>(n);
    }
    return data;
}

}  // namespace

Options options_from(const config::Context& ctx) {
    Options o;
    const auto& u = ctx.config.plugins.value("updater", Json::object());
    // Only the first endpoint is used; without a usable one, Options keeps its own default.
    if (auto e = u.find("endpoints"); e != u.end() && e->is_array() && !e->empty() && e->front().is_string())
        o.endpoint = e->front().get<std::string>();
    o.pubkey = u.value("pubkey", std::string());
    o.current = ctx.package.version;
    return o;
}

Updater::Updater(Options options, ChannelSend send, OnInstalled on_installed, QObject* parent)
    : QObject(parent), opt_(std::move(options)), send_(std::move(send)), on_installed_(std::move(on_installed)),
      net_(new QNetworkAccessManager(this)) {}

Updater::~Updater() = default;

// The result says whether the command belongs here, not whether it succeeded. Bad arguments are
// answered through reply and still give true; false leaves reply uncalled.
bool Updater::handle(const std::string& plugin, const std::string& command, const Json& args, Reply reply) {
    if (plugin == "updater" && command == "check") {
        check(std::move(reply));
        return true;
    }
    if (plugin == "updater" && command == "download_and_install") {
        auto rid = args.find("rid");
        auto ev = args.find("onEvent");
        if (rid == args.end() || !rid->is_number_integer()) {
            reply(false, "invalid args `rid` for command `download_and_install`: expected a resource id");
            return true;
        }
        // contains() has to come first: args is const, and reading a missing key from a const JSON
        // object is undefined.
        if (ev == args.end() || !ev->is_object() || !ev->contains("__qoxChannel") ||
            !(*ev)["__qoxChannel"].is_number_integer()) {
            reply(false, "invalid args `onEvent` for command `download_and_install`: expected a channel");
            return true;
        }
        download_and_install(rid->get<int>(), (*ev)["__qoxChannel"].get<int>(), std::move(reply));
        return true;
    }
    // Closing erases the stored manifest, so closing the same number twice is answered with an
    // error the second time.
    if (plugin == "resources" && command == "close") {
        auto rid = args.find("rid");
        if (rid == args.end() || !rid->is_number_integer()) {
            reply(false, "invalid args `rid` for command `close`: expected a resource id");
        } else if (updates_.erase(rid->get<int>()) == 0) {
            reply(false, "resource id " + std::to_string(rid->get<int>()) + " is invalid");
        } else {
            reply(true, nullptr);
        }
        return true;
    }
    return false;
}

// A null answer means there is no update; anything that prevents finding out is an error. An
// update is answered with its handle and texts, and nothing is downloaded yet.
void Updater::check(Reply reply) {
    const QUrl url(QString::fromStdString(opt_.endpoint), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != "https" || url.host().isEmpty()) {
        reply(false, "check: the update endpoint is not an HTTPS URL");
        return;
    }
    // Without a key nothing could be installed: say so at the check, not after a download.
    if (auto k = parse_public_key_setting(opt_.pubkey); std::holds_alternative<std::string>(k)) {
        reply(false, "check: " + std::get<std::string>(k));
        return;
    }
    QNetworkRequest req = request_for(url, opt_.stall_timeout);
    req.setRawHeader("Accept", "application/json");
    QNetworkReply* r = net_->get(req);
    // Shared by both handlers below, which outlive this call.
    auto too_big = std::make_shared<bool>(false);
    connect(r, &QNetworkReply::readyRead, r, [r, too_big] {
        // Nothing is read before the reply finishes, so bytesAvailable() is the size received so
        // far. The flag is set before abort(), which can run the finished handler at once.
        if (r->bytesAvailable() > kMaxManifestBytes) {
            *too_big = true;
            r->abort();
        }
    });
    connect(r, &QNetworkReply::finished, this, [this, r, too_big, reply = std::move(reply)] {
        // The reply is still emitting its signal, so it is deleted later from the event loop.
        r->deleteLater();
        // Tested before the reply's own error, since abort() sets one that would hide the real
        // reason.
        if (*too_big) return reply(false, "check: the manifest is larger than 1 MiB");
        if (r->error() != QNetworkReply::NoError) return reply(false, reply_error("check", r));
        const int status = status_of(r);
        if (status == 204) return reply(true, nullptr);
        if (status != 200) return reply(false, "check: the update server answered " + std::to_string(status));
        const QByteArray body = r->readAll();
        auto parsed = parse_manifest(std::string_view(body.constData(), body.size()), platform_key());
        if (auto* err = std::get_if<std::string>(&parsed)) return reply(false, "check: " + *err);
        auto& m = std::get<Manifest>(parsed);
        // An equal or older version gets the same null answer as status 204.
        if (!is_newer(opt_.current, m.version)) return reply(true, nullptr);
        // The comment is checked against its signature at install; refuse a mismatch already here.
        if (auto sig = parse_signature(m.signature); auto* s = std::get_if<Signature>(&sig))
            if (auto e = signed_version_error(s->trusted_comment, m.version, opt_.current))
                return reply(false, "check: " + *e);
        // Numbers count upwards, so that of a closed update is not handed out again.
        const int rid = next_rid_++;
        // Built before m is moved into updates_ below, which would leave its texts unspecified.
        Json answer{{"rid", rid},
                    {"currentVersion", opt_.current.to_string()},
                    {"version", m.version_text},
                    {"date", m.date.empty() ? Json(nullptr) : Json(m.date)},
                    {"body", m.notes.empty() ? Json(nullptr) : Json(m.notes)}};
        updates_.emplace(rid, std::move(m));
        reply(true, std::move(answer));
    });
}

// Whatever can fail without the network is tried first: handle, running installation, key,
// signature, target path and staging file. These failures are answered directly, before
// installing_ is set, and leave nothing to undo.
void Updater::download_and_install(int rid, int channel, Reply reply) {
    auto it = updates_.find(rid);
    if (it == updates_.end()) return reply(false, "resource id " + std::to_string(rid) + " is invalid");
    if (installing_) return reply(false, "install: an installation is already running");
    // A copy, and the handlers below capture values as well, so closing the handle during the
    // download does not disturb it.
    const Manifest m = it->second;

    auto key = parse_public_key_setting(opt_.pubkey);
    if (auto* err = std::get_if<std::string>(&key)) return reply(false, *err);
    auto sig = parse_signature(m.signature);
    if (auto* err = std::get_if<std::string>(&sig)) return reply(false, *err);

    std::string err;
    std::string target = opt_.executable;
    if (target.empty()) {
        auto exe = current_executable(&err);
        if (!exe) return reply(false, "install: " + err);
        target = *exe;
    }
    auto staged = stage_beside(target, &err);
    if (!staged) return reply(false, "install: " + err);

    // Reset only by give_up. After a successful install it stays set, because the program is about
    // to restart.
    installing_ = true;
    // State shared by the reply's handlers. The shared pointer keeps the sink and the staged
    // file's details alive until the last handler is gone.
    struct Job {
        Staged staged;
        std::unique_ptr<DownloadSink> sink;
        std::optional<std::string> failure;
    };
    auto job = std::make_shared<Job>();
    job->staged = *staged;
    // Becomes null when the Updater is destroyed, so a late progress event is dropped.
    QPointer<Updater> self(this);
    job->sink = std::make_unique<DownloadSink>(job->staged.fd, opt_.max_package_bytes, [self, channel](const Json& e) {
        if (self && self->send_) self->send_(channel, e);
    });

    QNetworkReply* r = net_->get(request_for(QUrl(QString::fromStdString(m.url)), opt_.stall_timeout));
    // Keeps the first reason and records it before abort(), which can run the finished handler at
    // once; that handler then reports this text and not Qt's cancellation.
    auto fail = [r, job](std::string why) {
        if (!job->failure) job->failure = std::move(why);
        // Qt is already ending a reply it found failed; aborting it then is a second ending.
        if (r->isRunning() && r->error() == QNetworkReply::NoError) r->abort();
    };
    // Can fire more than once for a reply; the sink ignores a repeated start.
    connect(r, &QNetworkReply::metaDataChanged, r, [r, job, fail] {
        if (job->failure) return;
        const int status = status_of(r);
        if (status >= 300 && status < 400) return;  // a redirect: the next answer counts
        if (status != 200) return fail("download: the update server answered " + std::to_string(status));
        const QVariant len = r->header(QNetworkRequest::ContentLengthHeader);
        std::optional<std::uint64_t> announced;
        // Without a usable length the sink enforces only the ceiling, and finish() has no
        // announced size to compare with.
        if (len.isValid() && len.toLongLong() >= 0) announced = static_cast<std::uint64_t>(len.toLongLong());
        if (auto e = job->sink->start(announced)) fail(*e);
    });
    connect(r, &QNetworkReply::readyRead, r, [r, job, fail] {
        // After a failure no more bytes may reach the file or the hash.
        if (job->failure) return;
        char buf[64 * 1024];
        for (qint64 n; (n = r->read(buf, sizeof buf)) > 0;) {
            if (auto e = job->sink->write(buf, static_cast<std::size_t>(n))) return fail(*e);
        }
    });
    // The order matters here: recorded failure, network error, completeness, file signature,
    // signed version, and the rename last. Each step relies on those before it.
    connect(r, &QNetworkReply::finished, this,
            [this, r, job, key = std::get<PublicKey>(key), sig = std::get<Signature>(sig), target,
             version = m.version, current = opt_.current,
             reply = std::move(reply)] {
                r->deleteLater();
                // The single way out on failure: it removes the staged file, allows a new attempt
                // and answers the page. It captures by reference, so it must not outlive this
                // handler.
                auto give_up = [&](std::string why) {
                    discard_staged(job->staged);
                    installing_ = false;
                    reply(false, std::move(why));
                };
                if (job->failure) return give_up(*job->failure);
                if (r->error() != QNetworkReply::NoError) return give_up(reply_error("download", r));
                if (auto e = job->sink->finish()) return give_up(*e);
                std::optional<std::string> bad;
                // finish() has completed the hash by now, so the usual signature needs no second
                // pass over the file. A legacy one loads the whole package into memory.
                if (sig.prehashed) {
                    bad = verify_prehashed(key, sig, job->sink->hash());
                } else if (auto whole = read_back(job->staged.fd, job->sink->received())) {
                    bad = verify_message(key, sig, *whole);
                } else {
                    bad = "signature: the downloaded file could not be read back";
                }
                // A package that fails its check is removed unrun; the program stays as it is.
                if (bad) return give_up(*bad);
                // Verified now: the signed version must still be this manifest's and newer than us.
                if (auto e = signed_version_error(sig.trusted_comment, version, current)) return give_up("signature: " + *e);
                // On failure the staged file is already closed and removed, and give_up's second
                // discard does no harm.
                if (auto e = install_staged(job->staged, target)) return give_up("install: " + *e);
                // The page's call stays open: the program ends now and starts again from the new file.
                if (on_installed_) on_installed_(target);
            });
}

}  // namespace qox::updater
