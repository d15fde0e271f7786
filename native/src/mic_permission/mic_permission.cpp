#include "mic_permission/mic_permission.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <variant>

#include "mic_permission/granted_origins.h"

namespace qox::mic_permission {
namespace {

// A one-shot channel: the job's answer, or word that the job went away without one.
struct Channel {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    std::optional<std::string> answer;  // meaningful once closed && delivered
    bool delivered = false;

    void close(std::optional<std::string> a, bool with_answer) {
        std::lock_guard lock(mu);
        if (closed) return;
        closed = true;
        delivered = with_answer;
        answer = std::move(a);
        cv.notify_all();
    }
};

// Owned by the job: answering is sending; being destroyed unanswered closes the channel empty.
struct Sender {
    std::shared_ptr<Channel> ch;
    explicit Sender(std::shared_ptr<Channel> c) : ch(std::move(c)) {}
    ~Sender() { ch->close(std::nullopt, false); }
    void send(std::optional<std::string> a) { ch->close(std::move(a), true); }
};

}  // namespace

std::optional<std::string> allow_mic_permission(WebViewHost& host, const std::string& origin,
                                                std::chrono::milliseconds wait) {
    auto canonical = canonical_origin(origin);
    if (!canonical) {
        return not_an_origin_text(origin);
    }
    if (!host.has_main_window()) return std::string(kNoMainWindow);

    auto ch = std::make_shared<Channel>();
    auto sender = std::make_shared<Sender>(ch);
    auto job = [sender, &host, o = *canonical]() mutable {
        sender->send(host.grant_in_webview(o));
        sender.reset();
    };
    if (auto err = host.post_to_webview(std::move(job))) return "with_webview: " + *err;
    sender.reset();  // from here only the job holds it

    std::unique_lock lock(ch->mu);
    if (!ch->cv.wait_for(lock, wait, [&] { return ch->closed; }) || !ch->delivered) return std::string(kNoAnswer);
    return ch->answer;
}

}  // namespace qox::mic_permission
