// The command's path from a worker to the main thread and back, against a stand-in frame (the real
// one is driven end to end by scripts/e2e/mic.sh).
#include "mic_permission/mic_permission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using qox::mic_permission::allow_mic_permission;
using qox::mic_permission::WebViewHost;

namespace {

// A stand-in frame with a "main thread" of its own that runs posted jobs in order.
class StandInFrame : public WebViewHost {
public:
    bool window = true;
    std::optional<std::string> refuse_post;
    std::optional<std::string> grant_error;
    bool hold = false;  // the grant waits until release(): an answer that comes after the time limit
    bool drop_jobs = false;  // the loop ends: jobs are destroyed unrun

    StandInFrame() : loop_([this] { run(); }) {}
    ~StandInFrame() override {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        loop_.join();
    }

    bool has_main_window() override { return window; }
    std::optional<std::string> post_to_webview(std::function<void()> job) override {
        if (refuse_post) return refuse_post;
        if (drop_jobs) return std::nullopt;  // job goes out of scope here, unrun
        {
            std::lock_guard lock(mu_);
            jobs_.push_back(std::move(job));
        }
        cv_.notify_all();
        return std::nullopt;
    }
    std::optional<std::string> grant_in_webview(const std::string& origin) override {
        EXPECT_EQ(std::this_thread::get_id(), loop_.get_id()) << "the grant must run on the frame's thread";
        if (hold) {
            std::unique_lock lock(held_mu_);
            held_cv_.wait(lock, [&] { return released_; });
        }
        granted.push_back(origin);
        ++grants;
        return grant_error;
    }

    std::vector<std::string> granted;  // touched on the loop thread only
    std::atomic<int> grants{0};

    void release() {
        {
            std::lock_guard lock(held_mu_);
            released_ = true;
        }
        held_cv_.notify_all();
    }
    void wait_idle() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return jobs_.empty() && !busy_; });
    }

private:
    void run() {
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            busy_ = true;
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
            busy_ = false;
            cv_.notify_all();
        }
    }
    std::mutex held_mu_;
    std::condition_variable held_cv_;
    bool released_ = false;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stop_ = false;
    bool busy_ = false;
    std::thread loop_;
};

TEST(AllowMicPermission, GrantsOnTheFrameThreadAndAnswersNull) {
    StandInFrame f;
    EXPECT_EQ(allow_mic_permission(f, "qox://localhost"), std::nullopt);
    f.wait_idle();
    EXPECT_EQ(f.granted, std::vector<std::string>{"qox://localhost"});
}

TEST(AllowMicPermission, CalledTwiceBothAnswerNull) {
    StandInFrame f;
    EXPECT_EQ(allow_mic_permission(f, "qox://localhost"), std::nullopt);
    EXPECT_EQ(allow_mic_permission(f, "QOX://localhost"), std::nullopt);
    f.wait_idle();
    EXPECT_EQ(f.granted, (std::vector<std::string>{"qox://localhost", "qox://localhost"}));
}

struct FailCase {
    const char* what;
    std::function<void(StandInFrame&)> setup;
    std::string origin;
    std::string text;
};

class Failures : public ::testing::TestWithParam<FailCase> {};

TEST_P(Failures, AnswerTheirText) {
    StandInFrame f;
    GetParam().setup(f);
    // A limit no test run comes near: none of them waits it out, a dropped job closes the channel at once
    // (the bound below only ends a hang).
    constexpr auto kLimit = 120s;
    const auto start = std::chrono::steady_clock::now();
    auto err = allow_mic_permission(f, GetParam().origin, kLimit);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(err.has_value()) << GetParam().what;
    EXPECT_EQ(*err, GetParam().text) << GetParam().what;
    EXPECT_LT(took, kLimit) << GetParam().what;
    f.wait_idle();
}

INSTANTIATE_TEST_SUITE_P(
    Table, Failures,
    ::testing::Values(
        FailCase{"no main window", [](StandInFrame& f) { f.window = false; }, "qox://localhost", "нет главного окна"},
        FailCase{"job not taken", [](StandInFrame& f) { f.refuse_post = "the event loop is not running"; },
                 "qox://localhost", "with_webview: the event loop is not running"},
        FailCase{"job dropped", [](StandInFrame& f) { f.drop_jobs = true; }, "qox://localhost",
                 "WebView2 не ответил за 10 с"},
        FailCase{"grant fails", [](StandInFrame& f) { f.grant_error = "SetPermissionState: Permission denied (os error 13)"; },
                 "qox://localhost", "SetPermissionState: Permission denied (os error 13)"},
        FailCase{"malformed origin", [](StandInFrame&) {}, "qox://localhost/index.html",
                 "not an origin (scheme, host and port, no path): \"qox://localhost/index.html\""}),
    [](const auto& info) {
        std::string n = info.param.what;
        for (auto& c : n) {
            if (c == ' ') c = '_';
        }
        return n;
    });

TEST(AllowMicPermission, ALateAnswerIsDroppedAfterTheTimeLimit) {
    StandInFrame f;
    f.hold = true;
    auto err = allow_mic_permission(f, "qox://localhost", 100ms);
    // the answer came while the grant was still held: from the time limit, not from the job
    EXPECT_EQ(f.grants.load(), 0);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(*err, "WebView2 не ответил за 10 с");
    // the job still finishes on its own and its answer goes nowhere
    f.release();
    f.wait_idle();
    EXPECT_EQ(f.grants.load(), 1);
}

TEST(AllowMicPermission, NoWindowNeverReachesTheFrame) {
    StandInFrame f;
    f.window = false;
    EXPECT_EQ(allow_mic_permission(f, "qox://localhost"), std::string("нет главного окна"));
    f.wait_idle();
    EXPECT_EQ(f.grants.load(), 0);
}

TEST(AllowMicPermission, ConcurrentCallsEachGetTheirAnswer) {
    StandInFrame f;
    std::vector<std::thread> workers;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i)
        workers.emplace_back([&] { if (!allow_mic_permission(f, "qox://localhost")) ++ok; });
    for (auto& t : workers) t.join();
    EXPECT_EQ(ok.load(), 8);
    f.wait_idle();
    EXPECT_EQ(f.grants.load(), 8);
}

}  // namespace
