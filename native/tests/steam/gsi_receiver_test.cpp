// The receiver on real loopback sockets: good, bad and slow clients, each followed by a good
// request to show the receiver still serves.
#include "steam/gsi.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <thread>

using namespace qox::steam;
using namespace std::chrono_literals;
using qox::test::Client;

namespace {

// The receiver is started with this token, and a body is stored only when auth.token is exactly
// this string: the same digits in upper case, or a number, are refused.
const std::string kToken = "0123456789abcdef0123456789abcdef";
const std::string kAnswer(kGsiAnswer);

std::string dota_body(const std::string& token, const std::string& hero) {
    return nlohmann::json{{"provider", {{"appid", 570}}}, {"hero", {{"localized_name", hero}}}, {"auth", {{"token", token}}}}
        .dump();
}

// Content-Length counts the bytes of the body passed in. The header name is a parameter because
// the receiver has to match it in any letter case.
std::string post(const std::string& body, const std::string& length_header = "Content-Length") {
    return "POST /gsi HTTP/1.1\r\nHost: 127.0.0.1\r\n" + length_header + ": " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

class Receiver : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the kernel pick a free port. getsockname then tells which one it was, in
        // network byte order, hence the ntohs below.
        auto bound = bind_gsi_listener(0, 1);
        ASSERT_TRUE(std::holds_alternative<Fd>(bound));
        listener_ = std::move(std::get<Fd>(bound));
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        opt_.read_timeout = 2s;  // short enough for the cases that wait it out, long enough for a loaded machine
        opt_.stop_check = 20ms;
        // Started last, because the loop uses the listener, state, stop flag and options of this
        // fixture from another thread. They must stay alive until the join.
        thread_ = std::thread([this] { gsi_listener_loop(listener_, kToken, state_, stop_, opt_); });
    }
    void TearDown() override {
        // Must come before the join, which would otherwise wait for a loop that has no reason to
        // end.
        stop_ = true;
        thread_.join();
    }
    // Copies the name out under the lock, since the receiver thread may be storing meanwhile. The
    // result is nullopt both without a Dota part and with a part that has no hero.
    std::optional<std::string> hero() {
        std::lock_guard lock(state_.mu);
        if (!state_.dota || !state_.dota->hero) return std::nullopt;
        return state_.dota->hero->value;
    }
    void clear() {
        std::lock_guard lock(state_.mu);
        state_.dota.reset();
        state_.cs.reset();
    }
    // A good request after whatever came before is answered and stored.
    void expect_still_serving(const std::string& label) {
        // Emptied first, so that "Next" below must come from this request, and again at the end
        // for the caller's next case.
        clear();
        Client c(port_);
        ASSERT_TRUE(c.connected()) << label;
        c.send(post(dota_body(kToken, "Next")));
        // Reading the answer also synchronises the test: hero() is looked at only afterwards,
        // which relies on the receiver storing a payload before it answers.
        EXPECT_EQ(c.read_all(20s), kAnswer) << label;
        EXPECT_EQ(hero(), "Next") << label;
        clear();
    }

    Fd listener_;
    std::uint16_t port_ = 0;
    GsiReceiverOptions opt_;
    GsiState state_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

// Accepted and refused rows get the same answer, so only the state shows which payloads were
// taken. The refused length 2097153 is 2 * 1024 * 1024 + 1, the first value over 2 MiB.
TEST_F(Receiver, AnsweredRequests) {
    const std::string good = dota_body(kToken, "Axe");
    struct Case {
        const char* name;
        std::string request;
        bool shut_write;
        bool stored;
    } cases[] = {
        {"valid payload", post(good), false, true},
        {"lower-case header name", post(good, "content-length"), false, true},
        {"mixed-case header name", post(good, "cOnTeNt-LeNgTh"), false, true},
        {"bytes past the declared length ignored", post(good) + "garbage{{{", false, true},
        {"body cut short by end of stream", "POST /gsi HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + good, true, true},
        {"other path and method are not looked at", "GET /elsewhere HTTP/1.0\r\nContent-Length: " +
                                                        std::to_string(good.size()) + "\r\n\r\n" + good, false, true},
        {"no content length", "POST /gsi HTTP/1.1\r\nHost: x\r\n\r\n" + good, false, false},
        {"negative content length", "POST /gsi HTTP/1.1\r\nContent-Length: -5\r\n\r\n" + good, false, false},
        {"content length with junk", "POST /gsi HTTP/1.1\r\nContent-Length: 12a\r\n\r\n" + good, false, false},
        {"declared body over 2 MiB", "POST /gsi HTTP/1.1\r\nContent-Length: 2097153\r\n\r\n" + good, false, false},
        {"wrong token", post(dota_body("ffffffffffffffffffffffffffffffff", "Axe")), false, false},
        {"token of other case", post(dota_body("0123456789ABCDEF0123456789ABCDEF", "Axe")), false, false},
        {"numeric token",
         post(R"({"provider":{"appid":570},"hero":{"localized_name":"Axe"},"auth":{"token":123}})"), false, false},
        {"missing auth", post(R"({"provider":{"appid":570},"hero":{"localized_name":"Axe"}})"), false, false},
        {"non-JSON body", post("this is not json " + kToken), false, false},
        {"truncated JSON", post(good.substr(0, good.size() - 1)), false, false},
        {"empty body", "POST /gsi HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false, false},
    };
    for (const auto& c : cases) {
        clear();
        Client cl(port_);
        ASSERT_TRUE(cl.connected()) << c.name;
        cl.send(c.request);
        // For the row that declares 5000 bytes and sends far fewer: end of stream lets the
        // receiver work on what it has, where an open connection would keep it waiting for the
        // rest.
        if (c.shut_write) cl.shutdown_write();
        bool closed = false;
        EXPECT_EQ(cl.read_all(20s, &closed), kAnswer) << c.name;
        EXPECT_TRUE(closed) << c.name << ": the receiver closes after answering";
        EXPECT_EQ(hero().has_value(), c.stored) << c.name;
        expect_still_serving(c.name);
    }
}

// A connection that ends before its head is complete, or goes silent before its request is, is
// closed without a byte. A complete head whose body is cut by end of stream is answered instead,
// as AnsweredRequests shows.
TEST_F(Receiver, DroppedWithoutAnswer) {
    const std::string good = dota_body(kToken, "Axe");
    struct Case {
        const char* name;
        std::string bytes;
        bool shut_write;  // false: the client stays silent afterwards
    } cases[] = {
        {"truncated head then end of stream", "POST /gsi HTTP/1.1\r\nContent-Length: 10\r\n", true},
        {"nothing at all then end of stream", "", true},
        {"silent client", "", false},
        {"head never completes", "POST /gsi HTTP/1.1\r\nContent-Len", false},
        {"body stops arriving", "POST /gsi HTTP/1.1\r\nContent-Length: 500\r\n\r\n{\"auth\":", false},
    };
    for (const auto& c : cases) {
        clear();
        Client cl(port_);
        ASSERT_TRUE(cl.connected()) << c.name;
        cl.send(c.bytes);
        if (c.shut_write) cl.shutdown_write();
        bool closed = false;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(cl.read_all(20s, &closed), "") << c.name;
        EXPECT_TRUE(closed) << c.name;
        // Without the half-close the 2 s time-out has to end the connection. The bound is far
        // lower, since t0 is taken after sending, when the receiver's wait may already have begun.
        if (!c.shut_write) { EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms) << c.name << ": cut by the read time-out"; }
        EXPECT_FALSE(hero()) << c.name;
        expect_still_serving(c.name);
    }
}

TEST_F(Receiver, OversizedHeadIsCutOff) {
    Client cl(port_);
    ASSERT_TRUE(cl.connected());
    // These bytes hold no line end, so the head cannot complete, and they exceed kGsiLimit by 16
    // KiB.
    std::string junk(kGsiLimit + 16 * 1024, 'a');
    cl.send(junk);  // may fail midway once the receiver has closed
    bool closed = false;
    EXPECT_EQ(cl.read_all(20s, &closed), "");
    EXPECT_TRUE(closed);
    expect_still_serving("oversized head");
}

TEST_F(Receiver, HeadOfExactlyTheLimitWithBlankLineIsServed) {
    // A blank line arriving in the last piece still counts even though the buffer is large.
    std::string body = dota_body(kToken, "Big");
    std::string head = "POST /gsi HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\nX-Pad: ";
    // The 4 is the CR LF CR LF added when sending, so the head with its blank line is exactly
    // kGsiLimit bytes. The body has 110 bytes and the head so far 48, which makes the padding
    // kGsiLimit - 52.
    head += std::string(kGsiLimit - head.size() - 4, 'p');
    Client cl(port_);
    cl.send(head + "\r\n\r\n" + body);
    EXPECT_EQ(cl.read_all(20s), kAnswer);
    EXPECT_EQ(hero(), "Big");
}

TEST_F(Receiver, PeerGoneBeforeTheAnswerDoesNotEndTheProcess) {
    // Repeated because timing decides whether the close comes before or after the answer. The
    // receiver runs in this process, so an unhandled SIGPIPE would end the whole test run.
    for (int i = 0; i < 20; ++i) {
        Client cl(port_);
        cl.send(post(dota_body(kToken, "Gone")));
        cl.close();  // the answer goes to a closed peer: EPIPE/ECONNRESET, never SIGPIPE
    }
    expect_still_serving("after closed peers");
}

TEST_F(Receiver, CounterStrikePayloadUpdatesScores) {
    Client cl(port_);
    cl.send(post(nlohmann::json{{"provider", {{"appid", 730}}},
                                {"map", {{"mode", "competitive"}, {"team_ct", {{"score", 7}}}, {"team_t", {{"score", 5}}}}},
                                {"auth", {{"token", kToken}}}}
                     .dump()));
    EXPECT_EQ(cl.read_all(20s), kAnswer);
    std::lock_guard lock(state_.mu);
    // Has to stop the test on failure, as the next lines dereference the optional. The lock is
    // local to the body and so is released before TearDown joins the receiver.
    ASSERT_TRUE(state_.cs);
    EXPECT_EQ(state_.cs->score_ct->value, 7u);
    EXPECT_EQ(state_.cs->score_t->value, 5u);
    EXPECT_EQ(state_.cs->mode->value, "competitive");
}

TEST_F(Receiver, DeadlineIsForTheWholeRequestNotEachRead) {
    // Every byte arrives well within any per-read wait, but the request as a whole takes too long.
    Client cl(port_);
    ASSERT_TRUE(cl.connected());
    const std::string req = post(dota_body(kToken, "Drip"));
    // The whole drip takes several seconds, far past the 2 s for the request: the receiver cuts it
    // before the last byte (a per-read wait would serve it at the end).
    bool cut = false;
    // The request has 171 bytes, about 6.8 s at 40 ms each, so the 2 s run out after some 50 of
    // them.
    for (char ch : req) {
        // The first send after the receiver has closed may still succeed, because this side learns
        // of the closure only from the reply to it. A later send then fails, still well before the
        // last byte.
        if (!cl.send(std::string(1, ch))) {
            cut = true;
            break;
        }
        std::this_thread::sleep_for(40ms);
    }
    EXPECT_TRUE(cut) << "the request was cut before it was all sent";
    EXPECT_FALSE(hero());
    expect_still_serving("after a dripping client");
}

namespace {

// A receiver with the program's own limits.
struct LiveReceiver {
    Fd listener;
    std::uint16_t port = 0;
    GsiState state;
    std::atomic<bool> stop{false};
    std::thread thread;
    // A deadline longer than the test lets no slow client be cut: others are served only because
    // one gives way to them.
    explicit LiveReceiver(std::chrono::milliseconds request_deadline = {}) {
        // The ASSERT macros cannot be used in a constructor. A failed bind shows as
        // std::bad_variant_access thrown by the std::get below.
        auto bound = bind_gsi_listener(0, 1);
        listener = std::move(std::get<Fd>(bound));
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        GsiReceiverOptions opt;  // 5 s per request, 512 at once
        if (request_deadline.count()) opt.read_timeout = request_deadline;
        // opt is captured by value: it is a local of the constructor, which returns while the
        // thread still runs.
        thread = std::thread([this, opt] { gsi_listener_loop(listener, kToken, state, stop, opt); });
    }
    ~LiveReceiver() {
        // Nobody may hold state.mu during this join. The tests declare their lock after the
        // receiver, so it is released first.
        stop = true;
        thread.join();
    }
};

// Clients that open a request and then each send one byte every `gap` until told to stop.
struct SlowLoris {
    std::atomic<bool> stop{false}, held{false};
    std::thread thread;
    SlowLoris(std::uint16_t port, int count, std::chrono::milliseconds gap, std::string start) {
        thread = std::thread([this, port, count, gap, start] {
            std::vector<std::unique_ptr<Client>> cs;
            for (int i = 0; i < count && !stop; ++i) {
                cs.push_back(std::make_unique<Client>(port));
                cs.back()->send(start);
            }
            held = true;
            while (!stop) {
                // The start text used below ends inside a header line, so each x only lengthens
                // that line. Failed sends are ignored, as dropped clients stay in the list.
                for (auto& c : cs) c->send("x");
                std::this_thread::sleep_for(gap);
            }
        });
    }
    void wait_held() const {
        while (!held && !stop) std::this_thread::sleep_for(10ms);
    }
    ~SlowLoris() {
        // The thread owns the clients, so its end closes their connections. Seeing the flag may
        // take one more gap.
        stop = true;
        thread.join();
    }
};

}  // namespace

TEST(ReceiverUnderLoad, TricklingClientWithinTheDeadlineIsServed) {
    LiveReceiver r;
    const std::string req = post(dota_body(kToken, "Slow"));
    Client cl(r.port);
    ASSERT_TRUE(cl.connected());
    // The 171 bytes go out as six pieces of 25 and one of 21, about 0.2 s in all against a 5 s
    // deadline.
    for (std::size_t i = 0; i < req.size(); i += 25) {
        cl.send(req.substr(i, 25));
        std::this_thread::sleep_for(30ms);
    }
    EXPECT_EQ(cl.read_all(20s), kAnswer);
    std::lock_guard lock(r.state.mu);
    ASSERT_TRUE(r.state.dota && r.state.dota->hero);
    EXPECT_EQ(r.state.dota->hero->value, "Slow");
}

TEST(ReceiverUnderLoad, SlowLorisBesideAGoodClient) {
    LiveReceiver r(120s);
    // More slow clients than the receiver serves at once, none of them cut by the deadline.
    SlowLoris loris(r.port, 600, 200ms, "POST /gsi HTTP/1.1\r\nContent-Length: 100\r\nX-Slow: ");
    // With 600 slow clients for 512 places, a good one is served only if a slow one is dropped.
    // Its 20 s limit is far below the 120 s deadline, so no time-out can free a place for it.
    loris.wait_held();
    for (int i = 0; i < 3; ++i) {
        Client good(r.port);
        ASSERT_TRUE(good.connected());
        good.send(post(dota_body(kToken, "Good")));
        EXPECT_EQ(good.read_all(20s), kAnswer) << "round " << i;
    }
    std::lock_guard lock(r.state.mu);
    ASSERT_TRUE(r.state.dota && r.state.dota->hero);
    EXPECT_EQ(r.state.dota->hero->value, "Good");
}

TEST(ReceiverUnderLoad, FiveHundredClientsAtOnceAreAllAnswered) {
    LiveReceiver r;
    constexpr int kClients = 500;
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    auto t0 = std::chrono::steady_clock::now();
    for (int t = 0; t < 10; ++t)
        threads.emplace_back([&] {
            // Each thread opens and sends for its 50 clients before it reads an answer, so up to
            // 500 connections are open together, just under the limit of 512.
            std::vector<std::unique_ptr<Client>> mine;
            for (int i = 0; i < kClients / 10; ++i) {
                mine.push_back(std::make_unique<Client>(r.port));
                mine.back()->send(post(dota_body(kToken, "Many")));
            }
            for (auto& c : mine)
                if (c->read_all(15s) == kAnswer) ++answered;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered.load(), kClients);
    std::printf("500 clients at once answered in %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - t0)
                                           .count()));
}

TEST(ReceiverUnderLoad, IdleConnectionFloodLeavesRoomForAGoodClient) {
    LiveReceiver r(120s);  // no idle one is cut by the deadline: one gives way
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 700; ++i) idle.push_back(std::make_unique<Client>(r.port));
    // Time for the receiver to take in the 700 silent connections before the good client comes.
    std::this_thread::sleep_for(200ms);
    Client good(r.port);
    good.send(post(dota_body(kToken, "Good")));
    EXPECT_EQ(good.read_all(20s), kAnswer);
}
