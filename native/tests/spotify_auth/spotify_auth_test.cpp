// The sign-in loopback on real sockets with short time limits.
#include "spotify_auth/spotify_auth.h"
#include "../steam/test_util.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

using namespace qox::spotify_auth;
using namespace std::chrono_literals;
using qox::test::Client;

namespace {

// Collects what a listener emits. The callback and the test may run on different threads, so the
// list is filled under the mutex and each arrival wakes the waiting test.
struct Events {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, nlohmann::json>> got;
    bool wait_for(std::size_t n, std::chrono::milliseconds t) {
        std::unique_lock lock(mu);
        // The predicate is checked before sleeping as well, so an event that arrived before this
        // call is not missed. The result is false if fewer than n events came within t.
        return cv.wait_for(lock, t, [&] { return got.size() >= n; });
    }
    std::size_t size() {
        std::lock_guard lock(mu);
        return got.size();
    }
};

// Starts one sign-in listener and keeps its port and events. There is no destructor that stops it:
// a listener that has served no callback runs on until its deadline, a newer sign-in or
// stop_spotify_listeners.
struct Listener {
    std::shared_ptr<Events> events = std::make_shared<Events>();
    std::uint16_t port = 0;
    explicit Listener(Timings t = fast()) {
        // The callback holds its own shared pointer instead of this, so an event that comes after
        // the Listener object is destroyed still has a live place to go.
        auto ev = events;
        auto r = spotify_begin_auth(
            [ev](std::string name, nlohmann::json payload) {
                std::lock_guard lock(ev->mu);
                ev->got.emplace_back(std::move(name), std::move(payload));
                ev->cv.notify_all();
            },
            t);
        EXPECT_TRUE(std::holds_alternative<std::uint16_t>(r));
        // On a failed start the port stays 0 and the failure has already been recorded above.
        if (auto* p = std::get_if<std::uint16_t>(&r)) port = *p;
    }
    // Static, so that it can serve as the constructor's default argument and as a base for tests
    // that change a single limit.
    static Timings fast() {
        Timings t;
        t.listener = 20s;
        t.connection = 2s;  // short enough for the cases that wait it out, long enough for a loaded machine
        t.accept_pause = 20ms;
        t.read_pause = 10ms;
        t.io_timeout = 200ms;
        return t;
    }
};

// The wait only ends a hang: an answer comes as soon as the listener has it.
std::string request(Client& c, const std::string& bytes, bool* closed = nullptr) {
    c.send(bytes);
    return c.read_all(20s, closed);
}

// Whether the port refuses connections within a generous wait (a listener that has ended).
bool refused_within(std::uint16_t port, std::chrono::milliseconds wait) {
    // The limit is checked only after a failed probe, so at least one connection is tried however
    // short the wait is. Each probe is a real connection that the listener may accept and then see
    // closed without a byte.
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (!Client(port).connected()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
}

}  // namespace

TEST(SpotifyAuth, AnswerBytes) {
    // The size counts UTF-8 bytes, not characters. The page has 100 characters, but its 35
    // Cyrillic letters take two bytes each and the dash takes three: 100 + 35 + 2 = 137. The
    // Content-Length below must change together with the text.
    EXPECT_EQ(answer_page().size(), 137u);
    EXPECT_EQ(callback_answer(),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 137\r\nConnection: close\r\n\r\n"
              "<!doctype html><meta charset=\"utf-8\"><h3>Готово — вернитесь в Qox</h3><p>Это окно можно закрыть.</p>");
    EXPECT_EQ(kNotFoundAnswer.size(), 64u);
}

TEST(SpotifyAuth, RequestLineRule) {
    // The expected query has three distinct outcomes: no value means the request is not the
    // callback, an empty string means the callback came without a query, and other text is the
    // query itself. The first leads to the 404 answer, the other two to the sign-in page.
    struct Case {
        std::string buf;
        std::optional<std::string> query;
    } cases[] = {
        {"GET /callback?code=abc&state=xyz HTTP/1.1\r\nHost: x\r\n\r\n", "code=abc&state=xyz"},
        {"GET /callback HTTP/1.1\r\n\r\n", ""},
        {"GET /callback\r\n\r\n", ""},
        {"  GET /callback?a=1 HTTP/1.1  \r\n\r\n", "a=1"},
        {"GET /callback?a=1\r\n\r\n", "a=1"},
        // the path is exactly /callback
        {"GET /callbackx?y=2 HTTP/1.1\r\n\r\n", std::nullopt},
        {"GET /callbackevil?code=abc HTTP/1.1\r\n\r\n", std::nullopt},
        {"GET /callback/x?code=abc HTTP/1.1\r\n\r\n", std::nullopt},
        {"GET /callback.html?code=abc HTTP/1.1\r\n\r\n", std::nullopt},
        {"GET /callback?a=?b HTTP/1.1\r\n\r\n", "a=?b"},
        {"GET /x HTTP/1.1\r\nReferer: /callback?z\r\n\r\n", std::nullopt},
        {"GET /favicon.ico HTTP/1.1\r\n\r\n", std::nullopt},
        {"POST /callback?code=abc HTTP/1.1\r\n\r\n", std::nullopt},
        {"get /callback?code=abc HTTP/1.1\r\n\r\n", std::nullopt},
        {"GET  /callback?code=abc HTTP/1.1\r\n\r\n", std::nullopt},
        {"GET /callback?c=\xff HTTP/1.1\r\n\r\n", "c=\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        auto line = request_line_of(c.buf);
        // ASSERT rather than EXPECT, because the next line dereferences the optional.
        ASSERT_TRUE(line) << c.buf;
        EXPECT_EQ(callback_query(*line), c.query) << c.buf;
    }
    // Without a line break the request line may still be incomplete, so there is no line to judge
    // yet, even though the text so far looks like the callback.
    EXPECT_FALSE(request_line_of("GET /callback"));
}

TEST(SpotifyAuth, CallbackAnswersAndEmitsOnce) {
    Listener l;
    {
        Client c(l.port);
        bool closed = false;
        EXPECT_EQ(request(c, "GET /callback?code=abc&state=xyz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", &closed),
                  callback_answer());
        EXPECT_TRUE(closed);
    }
    // The answer and the event reach the test by separate ways, so having read the answer does not
    // prove that the event is already there.
    ASSERT_TRUE(l.events->wait_for(1, 20s));
    EXPECT_EQ(l.events->got[0].first, "spotify://auth");
    // The payload is a bare JSON string holding the query as sent; it is not split into code and
    // state here.
    EXPECT_EQ(l.events->got[0].second, nlohmann::json("code=abc&state=xyz"));
    // The listener is gone after serving the callback.
    EXPECT_TRUE(refused_within(l.port, 20s));
    // Checked after the port has closed, when no further callback can be served, so the count is
    // final.
    EXPECT_EQ(l.events->size(), 1u);
}

TEST(SpotifyAuth, CallbackWithoutQueryEmitsEmptyText) {
    Listener l;
    Client c(l.port);
    EXPECT_EQ(request(c, "GET /callback HTTP/1.1\r\n\r\n"), callback_answer());
    ASSERT_TRUE(l.events->wait_for(1, 20s));
    // A missing query is emitted as an empty string, not as null, so the page receives text in
    // both cases.
    EXPECT_EQ(l.events->got[0].second, nlohmann::json(""));
}

TEST(SpotifyAuth, OtherRequestsGet404AndTheListenerKeepsWaiting) {
    Listener l;
    // The method counts as well as the path: POST and HEAD to /callback get 404 too. The last
    // request shows that a bare line feed ends the request line.
    for (std::string req : {"GET /favicon.ico HTTP/1.1\r\n\r\n", "POST /callback?code=1 HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
                            "HEAD /callback HTTP/1.1\r\n\r\n", "garbage\nmore\r\n\r\n"}) {
        Client c(l.port);
        bool closed = false;
        EXPECT_EQ(request(c, req, &closed), std::string(kNotFoundAnswer)) << req;
        EXPECT_TRUE(closed);
    }
    EXPECT_EQ(l.events->size(), 0u);
    // The same listener must still serve the real callback after four refusals; a 404 does not use
    // up the sign-in.
    Client c(l.port);
    EXPECT_EQ(request(c, "GET /callback?code=late HTTP/1.1\r\n\r\n"), callback_answer());
    ASSERT_TRUE(l.events->wait_for(1, 20s));
    EXPECT_EQ(l.events->got[0].second, nlohmann::json("code=late"));
}

TEST(SpotifyAuth, UnusableConnectionsAreDroppedWithoutAnswer) {
    Listener l;
    // With shut_write the client closes only its sending side, so the server sees the end of the
    // stream while the client can still read whatever might come back. The other cases leave the
    // connection open and depend on the 2 s connection limit.
    struct Case {
        const char* name;
        std::string bytes;
        bool shut_write;
    } cases[] = {
        {"silent client", "", false},
        {"head never ends", "GET /callback?code=x HTTP/1.1\r\nHost", false},
        {"closes with nothing", "", true},
        {"no line feed before end of stream", "GET /callback?code=x", true},
        {"trickles past the connection deadline", "GET /callback?code=x HTTP/1.1\r\n", false},
    };
    for (const auto& c : cases) {
        Client cl(l.port);
        ASSERT_TRUE(cl.connected()) << c.name;
        cl.send(c.bytes);
        if (c.shut_write) cl.shutdown_write();
        // This case is picked by its name, so renaming it in the table would turn it into a plain
        // silent client.
        if (std::string(c.name).starts_with("trickles")) {
            // keep sending header bytes, slower than the connection deadline allows in total
            for (int i = 0; i < 60; ++i) {
                // 60 rounds of 60 ms make about 3.6 s, beyond the 2 s connection limit. The limit
                // covers the connection as a whole: if each received line renewed it, this client
                // would never be cut off. A failed send means the server has already closed, which
                // ends the loop early.
                std::this_thread::sleep_for(60ms);
                if (!cl.send("X: y\r\n")) break;
            }
        }
        bool closed = false;
        // These clients get no bytes at all, not even the 404. Several of them sent a valid
        // callback line, but it is not acted on until the head is complete.
        EXPECT_EQ(cl.read_all(20s, &closed), "") << c.name;
        EXPECT_TRUE(closed) << c.name;
    }
    EXPECT_EQ(l.events->size(), 0u);
    Client c(l.port);
    EXPECT_EQ(request(c, "GET /callback?ok=1 HTTP/1.1\r\n\r\n"), callback_answer());
    ASSERT_TRUE(l.events->wait_for(1, 20s));
}

TEST(SpotifyAuth, NewerSignInReplacesTheOlderListener) {
    Listener first;
    // Starting the second listener is what retires the first; nothing is called on the first one.
    Listener second;
    // The second start does not wait for the first port to be released, so it must get a port of
    // its own.
    EXPECT_NE(first.port, second.port);
    // the older one looks at the generation every accept pause, then closes its port
    EXPECT_TRUE(refused_within(first.port, 20s));
    Client c(second.port);
    EXPECT_EQ(request(c, "GET /callback?code=new HTTP/1.1\r\n\r\n"), callback_answer());
    ASSERT_TRUE(second.events->wait_for(1, 20s));
    EXPECT_EQ(second.events->got[0].second, nlohmann::json("code=new"));
    // A listener that has been replaced ends silently, without telling its page.
    EXPECT_EQ(first.events->size(), 0u);
}

TEST(SpotifyAuth, ListenerEndsAtItsDeadlineWithoutEmitting) {
    Timings t = Listener::fast();
    t.listener = 200ms;
    Listener l(t);
    // the 20 s of the fast timings would outlast the wait: only the 200 ms deadline closes it in time
    EXPECT_TRUE(refused_within(l.port, 10s));
    EXPECT_EQ(l.events->size(), 0u);
}

TEST(SpotifyAuth, ClientGoneBeforeTheAnswerIsHarmless) {
    Listener l;
    // Each client leaves without reading, so writing the 404 may fail on the server's side. Ten
    // such failures must not end the listener, which still has to take the callback below.
    for (int i = 0; i < 10; ++i) {
        Client c(l.port);
        c.send("GET /favicon.ico HTTP/1.1\r\n\r\n");
        c.close();
    }
    {
        Client c(l.port);
        c.send("GET /callback?code=z HTTP/1.1\r\n\r\n");
        c.close();  // the answer goes nowhere, the event still goes to the page
    }
    ASSERT_TRUE(l.events->wait_for(1, 20s));
    EXPECT_EQ(l.events->got[0].second, nlohmann::json("code=z"));
}

TEST(SpotifyAuth, ThrowingEmitIsDropped) {
    // The callback throws when the event is delivered. An exception that escaped a thread's
    // function would call std::terminate and end the whole test program, so it has to be caught
    // around the call.
    auto r = spotify_begin_auth([](std::string, nlohmann::json) { throw std::runtime_error("page gone"); },
                                Listener::fast());
    ASSERT_TRUE(std::holds_alternative<std::uint16_t>(r));
    Client c(std::get<std::uint16_t>(r));
    // The browser still gets its page although the event could not be delivered.
    EXPECT_EQ(request(c, "GET /callback?code=q HTTP/1.1\r\n\r\n"), callback_answer());
}

TEST(SpotifyAuth, StopEndsRunningListeners) {
    Listener l;
    // Takes no port or handle: it ends the running listeners as a group, and they emit nothing on
    // the way out.
    stop_spotify_listeners();
    EXPECT_TRUE(refused_within(l.port, 20s));
    EXPECT_EQ(l.events->size(), 0u);
    Listener next;  // a later sign-in still works
    Client d(next.port);
    EXPECT_EQ(request(d, "GET /callback?code=y HTTP/1.1\r\n\r\n"), callback_answer());
}

TEST(SpotifyAuth, BadRequestsEachGetTheirAnswer) {
    Listener l;
    const std::string notFound(kNotFoundAnswer);
    // The two oversized requests have different answers: 64 KiB in the request line gives the line
    // answer, while a short line with a 64 KiB header gives the head answer. The last case passes
    // its length of 15 explicitly because it contains a zero byte, at which a plain conversion
    // would stop after four bytes.
    struct Case {
        const char* name;
        std::string bytes;
        std::string answer;
    } cases[] = {
        {"wrong path", "GET /login?code=abc&state=s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", notFound},
        {"path that only starts like the callback", "GET /callbackevil?code=abc&state=s HTTP/1.1\r\n\r\n", notFound},
        {"path below the callback", "GET /callback/../x?code=abc HTTP/1.1\r\n\r\n", notFound},
        {"request line of 64 KiB", "GET /callback?code=" + std::string(64 * 1024, 'a') + " HTTP/1.1\r\n\r\n",
         std::string(kLineTooLongAnswer)},
        {"head of 64 KiB", "GET /x HTTP/1.1\r\nX-Big: " + std::string(64 * 1024, 'b') + "\r\n\r\n",
         std::string(kHeadTooLargeAnswer)},
        {"not HTTP at all", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), notFound},
    };
    for (const auto& c : cases) {
        Client cl(l.port);
        ASSERT_TRUE(cl.connected()) << c.name;
        cl.send(c.bytes);
        bool closed = false;
        EXPECT_EQ(cl.read_all(20s, &closed), c.answer) << c.name;
        EXPECT_TRUE(closed) << c.name;
    }
    EXPECT_EQ(l.events->size(), 0u) << "none of them ends the sign-in";
    // A callback without code, or with a state the page did not make, is the page's to refuse:
    // the browser gets the page and the page gets the query.
    Client c(l.port);
    // The listener does not look inside the query, so a state without a code is answered and
    // passed on like any other callback.
    EXPECT_EQ(request(c, "GET /callback?state=forged HTTP/1.1\r\n\r\n"), callback_answer());
    ASSERT_TRUE(l.events->wait_for(1, 20s));
    EXPECT_EQ(l.events->got[0].second, nlohmann::json("state=forged"));
}

TEST(SpotifyAuth, SlowLorisBesideTheBrowser) {
    Timings t;  // the program's own limits, but no request is cut by its deadline while the loris runs:
    t.listener = 120s;  // the others are served only because a loris connection gives way to them
    t.connection = 120s;
    Listener l(t);
    // Shared between this thread and the loris thread: held says that the crowd is in place, stop
    // tells it to leave.
    std::atomic<bool> stop{false}, held{false};
    // One byte a second each, from more clients than are served at once.
    std::thread loris([&] {
        std::vector<std::unique_ptr<Client>> cs;
        for (int i = 0; i < 600; ++i) {
            cs.push_back(std::make_unique<Client>(l.port));
            // The request line never gets its line end, so none of these 600 connections can be
            // answered as a callback.
            cs.back()->send("GET /callback?code=");
        }
        // Set only after all 600 clients have connected and sent their start, so the requests
        // below meet the full crowd.
        held = true;
        while (!stop) {  // holds its connections until the test is done
            for (auto& c : cs) c->send("x");
            // Ten naps of 100 ms give the one-second rhythm, while stop is noticed within about
            // 100 ms.
            for (int w = 0; w < 10 && !stop; ++w) std::this_thread::sleep_for(100ms);
        }
    });
    while (!held) std::this_thread::sleep_for(10ms);
    for (int i = 0; i < 3; ++i) {
        Client c(l.port);
        ASSERT_TRUE(c.connected());
        // Ordinary requests are answered while the crowd is held, and these 404s leave the
        // listener open for the browser.
        EXPECT_EQ(request(c, "GET /favicon.ico HTTP/1.1\r\n\r\n"), std::string(kNotFoundAnswer)) << i;
    }
    Client browser(l.port);
    EXPECT_EQ(request(browser, "GET /callback?code=real&state=s HTTP/1.1\r\n\r\n"), callback_answer());
    // Must come before the join, since the loris thread loops until it sees the flag.
    stop = true;
    loris.join();
    ASSERT_TRUE(l.events->wait_for(1, 20s));
    EXPECT_EQ(l.events->got[0].second, nlohmann::json("code=real&state=s"));
}

TEST(SpotifyAuth, FiveHundredConnectionsAtOnceAreAllAnswered) {
    Listener l;
    constexpr int kClients = 500;
    // Atomic because the ten threads count into it at the same time.
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 10; ++t)
        threads.emplace_back([&] {
            // Each thread opens and writes its 500 / 10 = 50 connections before it reads the first
            // answer, so the connections pile up instead of being served one by one.
            std::vector<std::unique_ptr<Client>> mine;
            for (int i = 0; i < kClients / 10; ++i) {
                mine.push_back(std::make_unique<Client>(l.port));
                mine.back()->send("GET /callbackevil?code=x HTTP/1.1\r\n\r\n");
            }
            // An answer that is cut short, missing or different is not counted, so the total below
            // also checks the bytes.
            for (auto& c : mine)
                if (c->read_all(15s) == kNotFoundAnswer) ++answered;
        });
    for (auto& t : threads) t.join();
    // The joins above have finished, so the count no longer changes. All 500 must be answered: a
    // busy listener may not turn connections away here.
    EXPECT_EQ(answered.load(), kClients);
    Client c(l.port);
    EXPECT_EQ(request(c, "GET /callback?code=after HTTP/1.1\r\n\r\n"), callback_answer());
}
