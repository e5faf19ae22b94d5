// `ferrox serve` run as a process against the emulator run as another,
// talked to over real loopback sockets by a small HTTP client of the test's
// own (so that it can send what no library would: foreign Host headers,
// broken bodies). Loopback addresses 127.0.21.1 to 127.0.21.40 and
// 127.0.21.61 to 127.0.21.99.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Serve.h"
#include "cpp_support.h"
#include "ferrox/ferrox.hpp"

namespace {

using ferrox::testing::ChildProcess;
using ferrox::testing::Fields;
using ferrox::testing::NumberingJson;
using ferrox::testing::PointNumbers;
using ferrox::testing::ReadFile;
using ferrox::testing::RunProgram;
using ferrox::testing::TRunResult;
using ferrox::testing::TSimProcess;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kFerrox = std::string(FERROX_BINARY_DIR) + "/bin/ferrox";

bool Contains(const std::string &s, const std::string &part) {
    return s.find(part) != std::string::npos;
}

// The text between `before` and the next `until` after it, or "". The
// tests read a few fixed shapes of text by hand: GCC 12 warns falsely
// inside std::regex when it builds with AddressSanitizer.
std::string Between(const std::string &s, const std::string &before, const std::string &until,
                    size_t *end = nullptr) {
    const size_t a = s.find(before);
    if (a == std::string::npos) return {};
    const size_t from = a + before.size();
    const size_t b = s.find(until, from);
    if (b == std::string::npos) return {};
    if (end != nullptr) *end = b + until.size();
    return s.substr(from, b - from);
}

bool AllOf(const std::string &s, const char *set) {
    return !s.empty() && s.find_first_not_of(set) == std::string::npos;
}

// A CSV row as the command writes it: seconds with six decimals, then
// numbers.
bool RowShape(const std::string &row) {
    const size_t comma = row.find(',');
    if (comma == std::string::npos) return false;
    const std::string t = row.substr(0, comma);
    const size_t dot = t.find('.');
    if (dot == std::string::npos || !AllOf(t.substr(0, dot), "0123456789") ||
        t.size() - dot - 1 != 6 || !AllOf(t.substr(dot + 1), "0123456789"))
        return false;
    size_t at = comma;
    while (at != std::string::npos) {
        const size_t next = row.find(',', at + 1);
        std::string v =
            row.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        if (!v.empty() && v[0] == '-') v.erase(0, 1);
        if (!AllOf(v, "0123456789.e+-")) return false;
        at = next;
    }
    return true;
}

// One TCP connection to the server, closed by the destructor.
class TConnection {
public:
    // `receiveBuffer` > 0: the socket's receive buffer, in bytes (a small
    // one makes a reader that does not read fall behind soon).
    TConnection(const std::string &host, int port, int receiveBuffer = 0) {
        FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0)
            setsockopt(FFd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        if (FFd >= 0 && connect(FFd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(FFd);
            FFd = -1;
        }
    }
    ~TConnection() {
        if (FFd >= 0) close(FFd);
    }
    TConnection(const TConnection &) = delete;
    TConnection &operator=(const TConnection &) = delete;
    bool Ok() const { return FFd >= 0; }
    bool Send(const std::string &bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = send(FFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += size_t(n);
        }
        return true;
    }
    // Reads what comes until `until` is in what was read, the peer closes,
    // or `ms` pass; returns everything read so far.
    const std::string &ReadUntil(const std::string &until, int ms = 10000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (until.empty() || FIn.find(until) == std::string::npos) {
            const int left =
                int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                        .count());
            if (left <= 0) break;
            pollfd p{FFd, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) break;
            char buf[8192];
            const ssize_t n = recv(FFd, buf, sizeof buf, 0);
            if (n <= 0) {
                FClosed = true;
                break;
            }
            FIn.append(buf, size_t(n));
        }
        return FIn;
    }
    std::string &Received() { return FIn; }
    // Whether the peer closed the connection (or it failed).
    bool Closed() const { return FClosed; }

private:
    int FFd = -1;
    bool FClosed = false;
    std::string FIn;
};

struct TReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// Status, headers and body of one answer (Content-Length or chunked).
TReply Parse(const std::string &raw) {
    TReply r;
    const size_t end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return r;
    r.status = std::stoi(raw.substr(9, 3));
    size_t at = raw.find("\r\n") + 2;
    while (at < end) {
        const size_t nl = raw.find("\r\n", at);
        const std::string line = raw.substr(at, nl - at);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (char &c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
            r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
        at = nl + 2;
    }
    std::string rest = raw.substr(end + 4);
    if (r.headers["transfer-encoding"] == "chunked") {
        size_t p = 0;
        while (p < rest.size()) {
            const size_t nl = rest.find("\r\n", p);
            if (nl == std::string::npos) break;
            const size_t n = std::stoul(rest.substr(p, nl - p), nullptr, 16);
            if (n == 0) break;
            r.body += rest.substr(nl + 2, n);
            p = nl + 2 + n + 2;
        }
    } else {
        r.body = rest;
    }
    return r;
}

// A ferrox serve process, stopped by its process id (SIGTERM).
class TServe {
public:
    // With `mergeStderr`, Line() reads its standard error too.
    bool Start(const std::vector<std::string> &args, bool mergeStderr = false) {
        std::vector<std::string> all{"serve"};
        all.insert(all.end(), args.begin(), args.end());
        if (!FChild.Start(kFerrox, all, mergeStderr)) return false;
        // With standard error merged, what the server says may come before
        // its address; Line() gives it afterwards.
        std::string line;
        while (!(line = FChild.ReadLine(20000)).empty() && !Contains(line, " on http"))
            FEarly.push_back(line);
        size_t end = 0;
        std::string hostPort = Between(line, "on http://", "/", &end);
        if (hostPort.empty()) hostPort = Between(line, "on https://", "/", &end);
        const size_t colon = hostPort.find(':');
        if (end != line.size() || colon == std::string::npos) return false;
        host = hostPort.substr(0, colon);
        const std::string p = hostPort.substr(colon + 1);
        if (!AllOf(host, "0123456789.") || !AllOf(p, "0123456789") || p.size() > 5) return false;
        port = std::stoi(p);
        return true;
    }
    int Stop() {
        FChild.Signal(SIGTERM);
        return FChild.Wait();
    }
    // SIGKILL by its process id: it leaves what it ran as it was.
    void Kill() {
        FChild.Signal(SIGKILL);
        FChild.Wait();
    }
    // The next line it writes (standard error too, when merged).
    std::string Line(int ms) {
        if (FEarly.empty()) return FChild.ReadLine(ms);
        std::string line = FEarly.front();
        FEarly.erase(FEarly.begin());
        return line;
    }
    std::string Authority() const { return host + ":" + std::to_string(port); }
    // SIGTERM; what it wrote until it ended goes to `said`; its exit status.
    int StopAndRead(std::string &said) {
        FChild.Signal(SIGTERM);
        for (std::string line; !(line = FChild.ReadLine(30000)).empty();) said += line + "\n";
        return FChild.Wait();
    }

    // One request on a connection of its own; `headers` are added as given
    // (each "Name: value"), after a Host naming this server unless one of
    // them is a Host already or `noHost`.
    TReply Request(const std::string &method, const std::string &path,
                   std::vector<std::string> headers = {}, const std::string &body = {},
                   bool noHost = false) {
        TConnection c(host, port);
        if (!c.Ok()) return {};
        bool hasHost = noHost;
        for (const std::string &h : headers) hasHost = hasHost || h.rfind("Host:", 0) == 0;
        std::string req = method + " " + path + " HTTP/1.1\r\n";
        if (!hasHost) req += "Host: " + Authority() + "\r\n";
        for (const std::string &h : headers) req += h + "\r\n";
        if (!body.empty() || method == "POST")
            req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        req += "Connection: close\r\n\r\n" + body;
        c.Send(req);
        return Parse(c.ReadUntil("", 15000));
    }
    // The token the page carries.
    std::string Token() {
        const TReply page = Request("GET", "/");
        const std::string t = Between(page.body, "name=\"ferrox-token\" content=\"", "\"");
        return t.size() == 32 && AllOf(t, "0123456789abcdef") ? t : std::string();
    }
    TReply Post(const std::string &path, const std::string &body, const std::string &token) {
        return Request("POST", path,
                       {"Content-Type: application/json", "X-Ferrox-Token: " + token,
                        "Origin: http://" + Authority()},
                       body);
    }

    std::string host;
    int port = 0;

private:
    ChildProcess FChild;
    std::vector<std::string> FEarly;  // lines read before the address
};

// Whether the channel runs, read by a connection of the test's own.
bool Runs(const std::string &address, int channel) {
    ferrox::Instrument box(address);
    return box.CurrentValues(channel).State != KOVA_STATE_STOP;
}

TEST(Serve, ServesThePageItsTokenTheChartLibraryAndTheSchema) {
    TSimProcess sim;
    ASSERT_TRUE(sim.Start("127.0.21.1", "orca3"));
    TServe serve;
    ASSERT_TRUE(serve.Start({"127.0.21.1", "--listen", "127.0.21.11:0"}));

    TReply page = serve.Request("GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(Contains(page.headers["content-type"], "text/html"));
    EXPECT_TRUE(Contains(page.headers["content-security-policy"], "default-src 'self'"));
    const std::string token = serve.Token();
    EXPECT_EQ(token.size(), 32u) << page.body;
    // Each start makes a new one.
    TServe other;
    ASSERT_TRUE(other.Start({"127.0.21.1", "--listen", "127.0.21.12:0"}));
    EXPECT_NE(other.Token(), token);
    EXPECT_EQ(other.Stop(), 0);

    // Everything the page loads comes from the server itself.
    std::string rest = page.body;
    int loaded = 0;
    for (;;) {
        const size_t src = rest.find("src=\""), href = rest.find("href=\"");
        if (src == std::string::npos && href == std::string::npos) break;
        rest.erase(0, std::min(src, href));
        size_t end = 0;
        const std::string url = Between(rest, "=\"", "\"", &end);
        rest.erase(0, end);
        ASSERT_FALSE(url.empty());
        EXPECT_EQ(url[0], '/') << url;
        const TReply r = serve.Request("GET", url);
        EXPECT_EQ(r.status, 200) << url;
        EXPECT_GT(r.body.size(), 100u) << url;
        ++loaded;
    }
    EXPECT_EQ(loaded, 4);
    const TReply chart = serve.Request("GET", "/uPlot.iife.min.js");
    EXPECT_TRUE(Contains(chart.body, "uPlot")) << chart.body.substr(0, 200);
    EXPECT_GT(chart.body.size(), 20000u);

    // The page carries the schema its form is made from.
    const std::string open = "id=\"ferrox-schema\">";
    const size_t from = page.body.find(open) + open.size();
    const json inPage = json::parse(
        page.body.substr(from, page.body.find("</script>", from) - from), nullptr, false);
    ASSERT_TRUE(inPage.is_object());
    EXPECT_EQ(inPage["techniques"].size(), ferrox::Schema::Installed().Techniques().size());
    const TReply schema = serve.Request("GET", "/api/schema");
    ASSERT_EQ(schema.status, 200);
    EXPECT_EQ(json::parse(schema.body)["techniques"].size(),
              ferrox::Schema::Installed().Techniques().size());

    // The state names the instrument and its channels once its loop read them.
    json state;
    for (int k = 0; k < 50; ++k) {
        state = json::parse(serve.Request("GET", "/api/state").body);
        if (state["instruments"][0]["answering"] == true) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(state["instruments"][0]["answering"], true) << state.dump();
    EXPECT_EQ(state["instruments"][0]["model"], "ORCA3");
    EXPECT_EQ(state["instruments"][0]["channels"].size(), 16u);
    EXPECT_EQ(state["instruments"][0]["channels"][0]["channel"], 1);

    const TReply missing = serve.Request("GET", "/nothing");
    EXPECT_EQ(missing.status, 404);
    EXPECT_TRUE(Contains(missing.body, "nothing here")) << missing.body;
    EXPECT_EQ(serve.Stop(), 0);
}

// Every request that breaks a rule is refused with a clear status, and none
// of them disturbs a channel that runs; the one that keeps every rule stops it.
TEST(Serve, RefusesWhatBreaksTheRulesWithoutDisturbingARunningChannel) {
    TSimProcess sim;
    ASSERT_TRUE(sim.Start("127.0.21.2", "orca3"));
    // Another program's run on channel 2, for long.
    const std::string csv = "/tmp/ferrox-serve-test-" + std::to_string(getpid()) + ".csv";
    ChildProcess run;
    ASSERT_TRUE(run.Start(kFerrox, {"run", "127.0.21.2", "-c", "2", "-t", "OCV", "Rest_time_T=600",
                                    "Record_every_dT=0.5", "-q", "-o", csv}));
    bool started = false;
    for (int k = 0; k < 100 && !started; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        started = Runs("127.0.21.2", 2);
    }
    ASSERT_TRUE(started);

    TServe serve;
    ASSERT_TRUE(serve.Start({"127.0.21.2", "--listen", "127.0.21.13:0"}));
    const std::string token = serve.Token();
    ASSERT_EQ(token.size(), 32u);
    const std::string self = "Origin: http://" + serve.Authority();
    const std::string stop2 = R"({"instrument":"127.0.21.2","channel":2})";
    const std::string type = "Content-Type: application/json";
    const std::string withToken = "X-Ferrox-Token: " + token;
    const struct {
        const char *what;
        std::string method, path;
        std::vector<std::string> headers;
        std::string body;
        bool noHost;
        int status;
        const char *says;
    } cases[] = {
        {"no token", "POST", "/api/stop", {type, self}, stop2, false, 403, "carries no token"},
        {"a wrong token",
         "POST",
         "/api/stop",
         {type, self, "X-Ferrox-Token: 0123456789abcdef0123456789abcdef"},
         stop2,
         false,
         403,
         "wrong token"},
        {"a wrong token of another length",
         "POST",
         "/api/stop",
         {type, self, "X-Ferrox-Token: " + token.substr(1)},
         stop2,
         false,
         403,
         "wrong token"},
        {"a foreign Host",
         "POST",
         "/api/stop",
         {"Host: rebound.example:" + std::to_string(serve.port), type, withToken},
         stop2,
         false,
         403,
         "is not this server"},
        {"a foreign Host on a read",
         "GET",
         "/api/state",
         {"Host: rebound.example"},
         "",
         false,
         403,
         "is not this server"},
        {"no Host", "POST", "/api/stop", {type, withToken}, stop2, true, 403, "names no Host"},
        {"a foreign Origin",
         "POST",
         "/api/stop",
         {type, withToken, "Origin: http://elsewhere.example"},
         stop2,
         false,
         403,
         "only this server's own page"},
        {"an Origin of null",
         "POST",
         "/api/stop",
         {type, withToken, "Origin: null"},
         stop2,
         false,
         403,
         "only this server's own page"},
        {"an oversized body",
         "POST",
         "/api/stop",
         {type, withToken, self},
         std::string(ferrox::cli::kServeMaxBody + 1, ' '),
         false,
         413,
         "larger than"},
        {"a malformed body",
         "POST",
         "/api/stop",
         {type, withToken, self},
         R"({"instrument":"127.0.21.2","channel":)",
         false,
         400,
         "not valid JSON"},
        {"a body that is no object",
         "POST",
         "/api/stop",
         {type, withToken, self},
         "[2]",
         false,
         400,
         "JSON object"},
        {"a body that is not JSON",
         "POST",
         "/api/stop",
         {"Content-Type: text/plain", withToken, self},
         stop2,
         false,
         415,
         "must be JSON"},
        {"channel 0",
         "POST",
         "/api/stop",
         {type, withToken, self},
         R"({"instrument":"127.0.21.2","channel":0})",
         false,
         400,
         "numbered from 1 to 16"},
        {"channel 17",
         "POST",
         "/api/stop",
         {type, withToken, self},
         R"({"instrument":"127.0.21.2","channel":17})",
         false,
         400,
         "numbered from 1 to 16"},
        {"a channel that is no number",
         "POST",
         "/api/stop",
         {type, withToken, self},
         R"({"instrument":"127.0.21.2","channel":"2"})",
         false,
         400,
         "a whole number"},
        {"an instrument not served",
         "POST",
         "/api/stop",
         {type, withToken, self},
         R"({"instrument":"127.0.21.9","channel":2})",
         false,
         404,
         "watches no instrument"},
        {"a GET where a POST belongs", "GET", "/api/stop", {}, "", false, 405, "use a POST"},
    };
    for (const auto &c : cases) {
        const TReply r = serve.Request(c.method, c.path, c.headers, c.body, c.noHost);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        EXPECT_TRUE(Contains(r.body, c.says)) << c.what << ": " << r.body;
    }
    EXPECT_TRUE(Runs("127.0.21.2", 2)) << "a refused request stopped the channel";

    // Keeping every rule, from the page's own origin, stops it; the other
    // program then reads the rest of its points and ends by itself.
    const TReply ok = serve.Post("/api/stop", stop2, token);
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_TRUE(Contains(ok.body, "of the cli layer")) << ok.body;
    EXPECT_FALSE(Runs("127.0.21.2", 2));
    EXPECT_EQ(run.Wait(), 0);
    // A browser may leave Origin out of a same-origin request; the token
    // still decides.
    const TReply again = serve.Request("POST", "/api/stop", {type, withToken},
                                       R"({"instrument":"127.0.21.2","channel":3})");
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(serve.Stop(), 0);
    std::remove(csv.c_str());
}

// Open pages are event streams; one more than the maximum is refused, and a
// closed one frees its place. Each stream starts with a snapshot.
TEST(Serve, OpensAtMostTheDocumentedNumberOfPages) {
    TSimProcess sim;
    ASSERT_TRUE(sim.Start("127.0.21.3", "orca3"));
    TServe serve;
    ASSERT_TRUE(serve.Start({"127.0.21.3", "--listen", "127.0.21.14:0"}));
    const std::string get = "GET /events HTTP/1.1\r\nHost: " + serve.Authority() + "\r\n\r\n";
    std::vector<std::unique_ptr<TConnection>> pages;
    for (int k = 0; k < ferrox::cli::kServeMaxPages; ++k) {
        auto c = std::make_unique<TConnection>(serve.host, serve.port);
        ASSERT_TRUE(c->Ok() && c->Send(get));
        const std::string &in = c->ReadUntil("\n\n");
        EXPECT_TRUE(Contains(in, "200 OK")) << k << ": " << in;
        EXPECT_TRUE(Contains(in, "text/event-stream")) << in;
        EXPECT_TRUE(
            Contains(in, "event: snapshot\ndata: {\"instruments\":[{\"address\":\"127.0.21.3\""))
            << in;
        pages.push_back(std::move(c));
    }
    TReply refused = serve.Request("GET", "/events");
    EXPECT_EQ(refused.status, 503);
    EXPECT_TRUE(Contains(refused.body, "at most " + std::to_string(ferrox::cli::kServeMaxPages)))
        << refused.body;
    // A state change reaches every open page.
    pages.pop_back();
    // The server notices the closed stream when it next writes to it (an
    // event, or the keep-alive comment within 15 s).
    TReply again;
    for (int k = 0; k < 40; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        TConnection c(serve.host, serve.port);
        c.Send(get);
        const std::string &in = c.ReadUntil("\n\n", 3000);
        if (Contains(in, "200 OK")) {
            again.status = 200;
            break;
        }
    }
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(serve.Stop(), 0);
}

// The page says when the instrument stops answering, and recovers when it
// answers again.
TEST(Serve, SaysWhenTheInstrumentGoesAwayAndComesBack) {
    auto sim = std::make_unique<TSimProcess>();
    ASSERT_TRUE(sim->Start("127.0.21.4", "orca3"));
    TServe serve;
    ASSERT_TRUE(serve.Start({"127.0.21.4", "--listen", "127.0.21.15:0", "--timeout", "1"}));
    TConnection page(serve.host, serve.port);
    ASSERT_TRUE(page.Send("GET /events HTTP/1.1\r\nHost: " + serve.Authority() + "\r\n\r\n"));
    EXPECT_TRUE(Contains(page.ReadUntil("\"answering\":true", 15000), "\"answering\":true"));
    sim.reset();  // killed
    page.Received().clear();
    EXPECT_TRUE(Contains(page.ReadUntil("\"answering\":false", 30000), "\"answering\":false"))
        << page.Received();
    sim = std::make_unique<TSimProcess>();
    ASSERT_TRUE(sim->Start("127.0.21.4", "orca3"));
    page.Received().clear();
    EXPECT_TRUE(Contains(page.ReadUntil("\"answering\":true", 30000), "\"answering\":true"))
        << page.Received();
    EXPECT_EQ(serve.Stop(), 0);
}

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> out;
    size_t b = 0;
    for (size_t nl; (nl = text.find('\n', b)) != std::string::npos; b = nl + 1)
        out.push_back(text.substr(b, nl - b));
    return out;
}

// A technique started from the page: refused values say what `ferrox run`
// says, the points the page is sent are every point, and its CSV is the
// file `ferrox run` writes for the same technique.
TEST(Serve, StartsATechniqueWhosePointsAndCsvAreThoseOfFerroxRun) {
    TSimProcess sim;
    ASSERT_TRUE(sim.Start("127.0.21.6", "orca3", {"--time-scale", "50"}));
    TServe serve;
    ASSERT_TRUE(serve.Start({"127.0.21.6", "--listen", "127.0.21.17:0"}));
    const std::string token = serve.Token();

    const struct {
        const char *technique;
        json params;
        std::vector<std::string> words;  // the same on ferrox run's command line
    } refused[] = {
        {"CV", {{"Scan_rate", 0}}, {"Scan_rate=0"}},
        {"CV", {{"Scan_rat", 0.1}}, {"Scan_rat=0.1"}},
        {"CV", {{"N_Cycles", 1.5}}, {"N_Cycles=1.5"}},
        {"CA", {{"Voltage_step[40]", 0.1}}, {"Voltage_step[40]=0.1"}},
        {"NOPE", json::object(), {}},
    };
    for (const auto &c : refused) {
        const json body{{"instrument", "127.0.21.6"},
                        {"channel", 1},
                        {"technique", c.technique},
                        {"params", c.params}};
        const TReply r = serve.Post("/api/start", body.dump(), token);
        EXPECT_EQ(r.status, 400) << c.technique << " " << c.params << ": " << r.body;
        std::vector<std::string> args{"run", "127.0.21.6", "-c", "1", "-t", c.technique};
        args.insert(args.end(), c.words.begin(), c.words.end());
        const TRunResult cli = RunProgram(kFerrox, args);
        EXPECT_EQ(cli.status, 2);
        EXPECT_EQ("ferrox: " + json::parse(r.body)["error"].get<std::string>() + "\n", cli.err)
            << c.params;
    }
    EXPECT_FALSE(Runs("127.0.21.6", 1));

    TConnection page(serve.host, serve.port);
    ASSERT_TRUE(page.Send("GET /events HTTP/1.1\r\nHost: " + serve.Authority() + "\r\n\r\n"));
    ASSERT_TRUE(Contains(page.ReadUntil("event: snapshot"), "event: snapshot"));
    const json start{{"instrument", "127.0.21.6"},
                     {"channel", 1},
                     {"technique", "CV"},
                     {"params", {{"Scan_rate", 0.1}, {"N_Cycles", 1}, {"E1", "0.6"}}}};
    TReply r = serve.Post("/api/start", start.dump(), token);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string run = json::parse(r.body)["run"];
    EXPECT_EQ(run.size(), 16u);
    // Once more while it runs.
    r = serve.Post("/api/start", start.dump(), token);
    EXPECT_EQ(r.status, 409) << r.body;

    // Every point, in order, until the run's end.
    const std::string end = "\"finished\":true";
    const std::string &events = page.ReadUntil(end, 60000);
    ASSERT_TRUE(Contains(events, end)) << events.substr(0, 2000);
    page.ReadUntil("\n\n", 200);
    long long received = 0;
    for (const std::string &line : Lines(page.Received())) {
        if (line.rfind("data: {\"channel\"", 0) != 0 || !Contains(line, "\"rows\"")) continue;
        const json ev = json::parse(line.substr(6));
        EXPECT_EQ(ev["run"], run);
        EXPECT_EQ(ev["first"].get<long long>(), received);
        received += static_cast<long long>(ev["rows"].size());
    }
    const TReply csv = serve.Request("GET", "/api/csv?instrument=127.0.21.6&channel=1");
    ASSERT_EQ(csv.status, 200) << csv.body;
    const std::vector<std::string> got = Lines(csv.body);

    const std::string file = "/tmp/ferrox-serve-test-cv-" + std::to_string(getpid()) + ".csv";
    const TRunResult cli =
        RunProgram(kFerrox, {"run", "127.0.21.6", "-c", "2", "-t", "CV", "Scan_rate=0.1",
                             "N_Cycles=1", "E1=0.6", "-q", "-o", file});
    ASSERT_EQ(cli.status, 0) << cli.err;
    const std::vector<std::string> want = Lines(ReadFile(file));
    std::remove(file.c_str());
    ASSERT_GT(want.size(), 100u);
    EXPECT_EQ(received + 1, static_cast<long long>(got.size()));
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(got[0], want[0]);
    // The same times, and each value written the same way.
    for (size_t k = 1; k < got.size(); ++k) {
        ASSERT_EQ(got[k].substr(0, got[k].find(',')), want[k].substr(0, want[k].find(','))) << k;
        ASSERT_TRUE(RowShape(got[k])) << got[k];
        ASSERT_EQ(std::count(got[k].begin(), got[k].end(), ','),
                  std::count(want[k].begin(), want[k].end(), ','));
    }
    const TReply none = serve.Request("GET", "/api/csv?instrument=127.0.21.6&channel=3");
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(serve.Request("GET", "/api/csv?instrument=127.0.21.6&channel=17").status, 400);
    EXPECT_EQ(serve.Stop(), 0);
}

// A page that never reads its stream slows neither the acquisition nor
// another page: the other page and the CSV get every point, as many as
// `ferrox run` gets from the same run alone.
TEST(Serve, AStalledPageSlowsNeitherTheAcquisitionNorAnotherPage) {
    // 200 s of 1 kHz recording, played 20 times faster; a sanitizer's
    // slower build gets a quarter of the pace and of the points, so that
    // what is measured is the server, not the sanitizer.
#if defined(FERROX_SANITIZED)
    const int scale = 5, seconds = 50;
#else
    const int scale = 20, seconds = 200;
#endif
    TSimProcess sim;
    ASSERT_TRUE(sim.Start("127.0.21.7", "orca3", {"--time-scale", std::to_string(scale)}));
    TServe serve;
    ASSERT_TRUE(serve.Start({"127.0.21.7", "--listen", "127.0.21.18:0"}));
    const std::string token = serve.Token();
    const std::string get = "GET /events HTTP/1.1\r\nHost: " + serve.Authority() + "\r\n\r\n";
    TConnection stalled(serve.host, serve.port, 4096), page(serve.host, serve.port);
    ASSERT_TRUE(stalled.Send(get) && page.Send(get));
    ASSERT_TRUE(Contains(page.ReadUntil("event: snapshot"), "event: snapshot"));
    const json params{{"Voltage_step[0]", 0.3},
                      {"vs_initial[0]", false},
                      {"Duration_step[0]", seconds},
                      {"Record_every_dT", 0.001}};
    const json start{
        {"instrument", "127.0.21.7"}, {"channel", 1}, {"technique", "CA"}, {"params", params}};
    const TReply r = serve.Post("/api/start", start.dump(), token);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string end = "\"finished\":true";
    ASSERT_TRUE(Contains(page.ReadUntil(end, 120000), end));
    page.ReadUntil("\n\n", 200);
    long long received = 0;
    for (const std::string &line : Lines(page.Received())) {
        if (line.rfind("data: {\"channel\"", 0) != 0 || !Contains(line, "\"rows\"")) continue;
        const json ev = json::parse(line.substr(6));
        ASSERT_EQ(ev["first"].get<long long>(), received);
        received += static_cast<long long>(ev["rows"].size());
    }
    const TReply csv = serve.Request("GET", "/api/csv?instrument=127.0.21.7&channel=1");
    ASSERT_EQ(csv.status, 200);
    const long long rows = static_cast<long long>(Lines(csv.body).size()) - 1;
    EXPECT_EQ(received, rows);

    const std::string file = "/tmp/ferrox-serve-test-ca-" + std::to_string(getpid()) + ".csv";
    const TRunResult cli =
        RunProgram(kFerrox, {"run", "127.0.21.7", "-c", "2", "-t", "CA", "Voltage_step[0]=0.3",
                             "vs_initial[0]=false", "Duration_step[0]=" + std::to_string(seconds),
                             "Record_every_dT=0.001", "-q", "-o", file});
    ASSERT_EQ(cli.status, 0) << cli.err;
    const long long alone = static_cast<long long>(Lines(ReadFile(file)).size()) - 1;
    std::remove(file.c_str());
    EXPECT_GT(alone, seconds * 750);
    EXPECT_EQ(rows, alone);
    // The stalled page fell behind: once it reads again it is sent a fresh
    // snapshot after the points it had, not every point since; or, stalled
    // longer than the server waits for a write, its stream was closed (a
    // browser's EventSource then opens a new one, which starts with a
    // snapshot).
    const std::string &late = stalled.ReadUntil("\"finished\":true", 30000);
    const size_t first = late.find("event: snapshot");
    ASSERT_NE(first, std::string::npos);
    EXPECT_TRUE(late.find("event: snapshot", first + 1) != std::string::npos || stalled.Closed())
        << late.size() << " bytes, no second snapshot";
    EXPECT_LT(late.size(), page.Received().size());
    EXPECT_EQ(serve.Stop(), 0);
}

// Stopped, the server stops the runs it started and keeps every point they
// recorded in their files, as `ferrox run` does on Ctrl-C.
TEST(Serve, StoppingTheServerKeepsEveryPointOfItsRuns) {
    TSimProcess sim;
    ASSERT_TRUE(sim.Start("127.0.21.8", "orca3"));
    TServe serve;
    ASSERT_TRUE(serve.Start({"127.0.21.8", "--listen", "127.0.21.19:0"}, true));
    const json start{{"instrument", "127.0.21.8"},
                     {"channel", 3},
                     {"technique", "CA"},
                     {"params", {{"Duration_step[0]", 600}, {"Record_every_dT", 0.01}}}};
    const TReply r = serve.Post("/api/start", start.dump(), serve.Token());
    ASSERT_EQ(r.status, 200) << r.body;
    long long points = 0;
    for (int k = 0; k < 50 && points == 0; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const json state = json::parse(serve.Request("GET", "/api/state").body);
        const json &ch = state["instruments"][0]["channels"][2];
        if (ch.contains("served")) points = ch["served"]["points"];
    }
    ASSERT_GT(points, 0);
    ASSERT_TRUE(Runs("127.0.21.8", 3));
    std::string said;
    EXPECT_EQ(serve.StopAndRead(said), 0);
    const std::string count = Between(said, "127.0.21.8 channel 3: CA, ", " points, written to ");
    ASSERT_TRUE(AllOf(count, "0123456789")) << said;
    std::string file = said.substr(said.find(" points, written to ") + 20);
    file = file.substr(0, file.find_first_of(" \n"));
    const std::vector<std::string> lines = Lines(ReadFile(file));
    std::remove(file.c_str());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "time_s,Ewe_V,I_A,cycle");
    EXPECT_EQ(static_cast<long long>(lines.size()) - 1, std::stoll(count));
    EXPECT_GE(std::stoll(count), points);
    // Stopped, and nothing left behind in it.
    ferrox::Instrument box("127.0.21.8");
    const TCurrentValues v = box.CurrentValues(3);
    EXPECT_EQ(v.State, KOVA_STATE_STOP);
    EXPECT_EQ(v.MemFilled, 0);
}

TEST(Serve, RefusesABadListenAddressBeforeAnything) {
    const struct {
        const char *listen;
        int status;
        const char *says;
    } cases[] = {
        {"nonsense", 2, "expected HOST:PORT"},
        {"127.0.0.1:99999", 2, "the port is a number"},
        {"127.0.0:8642", 2, "dotted IPv4"},
        {"192.168.1.5:8642", 2, "reading needs the token too"},
        {"0.0.0.0:8642", 2, "reading needs the token too"},
    };
    for (const auto &c : cases) {
        const TRunResult r = RunProgram(kFerrox, {"serve", "127.0.21.5", "--listen", c.listen});
        EXPECT_EQ(r.status, c.status) << c.listen << ": " << r.err;
        EXPECT_TRUE(Contains(r.err, c.says)) << c.listen << ": " << r.err;
    }
    // A port in use.
    TServe first;
    ASSERT_TRUE(first.Start({"127.0.21.5", "--listen", "127.0.21.16:0"}));
    const TRunResult r =
        RunProgram(kFerrox, {"serve", "127.0.21.5", "--listen", first.Authority()});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Contains(r.err, "cannot listen on " + first.Authority())) << r.err;
    EXPECT_EQ(first.Stop(), 0);
}

// ------------------------------------------------------------------ taking runs

// An emulator whose rows carry their point number, and which runs 10 times
// faster than the clock.
std::string NumberingConfig(const std::string &name) {
    const std::string file =
        "/tmp/ferrox-serve-test-" + name + "-" + std::to_string(getpid()) + ".json";
    std::ofstream(file) << ferrox::testing::NumberingJson(10);
    return file;
}

::testing::AssertionResult Consecutive(const std::vector<long> &n, long first) {
    for (size_t k = 0; k < n.size(); ++k)
        if (n[k] != first + long(k))
            return ::testing::AssertionFailure()
                   << "point " << k << " is " << n[k] << ", expected " << first + long(k);
    return ::testing::AssertionSuccess();
}

// A file as a killed writer left it, without a row it did not finish.
std::string WholeRows(std::string text) {
    const size_t end = text.rfind('\n');
    text.resize(end == std::string::npos ? 0 : end + 1);
    return text;
}

// The points of a run whose server was killed: `before` (those its file
// held at the kill, from 0) followed by what the next server took back,
// consecutive up to `last`, the run's final point. Reading points takes
// them out of the instrument, so a kill that lands between a read and its
// write to the file loses that one read with the process: one gap is
// allowed there, of at most `gapAtMost`, and nowhere else.
::testing::AssertionResult WholeAroundTheKill(const std::vector<long> &n,
                                              const std::vector<long> &before, long last,
                                              long gapAtMost) {
    if (n.size() < before.size() || !std::equal(before.begin(), before.end(), n.begin()))
        return ::testing::AssertionFailure() << "the file no longer starts with its "
                                             << before.size() << " points of before the kill";
    if (::testing::AssertionResult r = Consecutive(before, 0); !r) return r;
    if (n.size() == before.size())
        return ::testing::AssertionFailure() << "nothing was taken back after the kill";
    const std::vector<long> after(n.begin() + long(before.size()), n.end());
    const long gap = after[0] - long(before.size());
    if (gap < 0 || gap > gapAtMost)
        return ::testing::AssertionFailure() << "the points taken back start at " << after[0]
                                             << ", " << gap << " after those of before the kill";
    if (::testing::AssertionResult r = Consecutive(after, after[0]); !r) return r;
    if (after.back() != last)
        return ::testing::AssertionFailure()
               << "the last point is " << after.back() << ", not " << last;
    return ::testing::AssertionSuccess();
}

std::optional<ferrox::RunMark> MarkOf(const std::string &address, int channel) {
    ferrox::Instrument box(address);
    return box.Owner(channel);
}

// Waits (5 s at most) until the server has received `points` points of its
// run on a channel of its first instrument.
::testing::AssertionResult ServedAtLeast(TServe &serve, int channel, long long points) {
    json state;
    for (int k = 0; k < 100; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        state = json::parse(serve.Request("GET", "/api/state").body, nullptr, false);
        const json ch =
            state.is_object() ? state["instruments"][0]["channels"][size_t(channel - 1)] : json();
        if (ch.is_object() && ch.contains("served") && ch["served"]["points"] >= points)
            return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "fewer than " << points << " points: " << state.dump();
}

// Waits until the server's state shows the channel's served run finished.
json WaitFinished(TServe &serve, int instrument, int channel, int seconds) {
    json ch;
    for (int k = 0; k < seconds * 10; ++k) {
        // Before the first connection a panel has no channels yet.
        json state = json::parse(serve.Request("GET", "/api/state").body, nullptr, false);
        const json channels =
            state.is_object() ? state["instruments"][instrument]["channels"] : json();
        if (channels.is_array() && channels.size() >= size_t(channel)) {
            ch = channels[size_t(channel - 1)];
            if (ch.contains("served") && ch["served"]["finished"] == true) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return ch;
}

// The page takes over the run of a `ferrox run` that was killed: only when
// it names that run, and from then on the run is the server's: its points
// come as events and go into a CSV of the same format, without a gap or a
// point twice, to the run's end.
TEST(Serve, TakesOverTheRunOfAKilledCommandWhenItNamesIt) {
    const std::string config = NumberingConfig("takeover");
    TSimProcess sim;
    ASSERT_TRUE(sim.Start("127.0.21.61", "orca3", {"--config", config}));
    const std::string killed = "/tmp/ferrox-serve-test-killed-" + std::to_string(getpid()) + ".csv";
    ChildProcess run;
    ASSERT_TRUE(run.Start(
        kFerrox, {"run", "127.0.21.61", "-c", "4", "-t", "CV", "Ei=0", "E1=0.3", "E2=-0.1", "Ef=0",
                  "Scan_rate=0.01", "N_Cycles=1", "Record_every_dE=0.002", "-q", "-o", killed}));
    bool started = false;
    for (int k = 0; k < 100 && !started; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        started = Lines(ReadFile(killed)).size() > 20;
    }
    ASSERT_TRUE(started);

    TServe serve;
    ASSERT_TRUE(serve.Start({"127.0.21.61", "--listen", "127.0.21.62:0"}));
    const std::string token = serve.Token();
    const std::optional<ferrox::RunMark> mark = MarkOf("127.0.21.61", 4);
    ASSERT_TRUE(mark.has_value());
    auto takeOver = [&](int channel, const std::string &id) {
        return serve.Post(
            "/api/takeover",
            json{{"instrument", "127.0.21.61"}, {"channel", channel}, {"run", id}}.dump(), token);
    };
    // Its process still runs (and reads it).
    TReply r = takeOver(4, mark->run);
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_TRUE(Contains(r.body, "still runs")) << r.body;
    run.Signal(SIGKILL);
    EXPECT_EQ(run.Wait(), -1);
    EXPECT_TRUE(Runs("127.0.21.61", 4));

    const struct {
        const char *what;
        int channel;
        std::string run;
        int status;
        const char *says;
    } refused[] = {
        {"another run's id", 4, "0123456789abcdef", 409, "name its run id"},
        {"no run id", 4, "", 409, "name its run id"},
        {"a free channel", 5, mark->run, 409, "holds no run to take over"},
    };
    for (const auto &c : refused) {
        r = takeOver(c.channel, c.run);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        EXPECT_TRUE(Contains(r.body, c.says)) << c.what << ": " << r.body;
    }
    r = serve.Post("/api/takeover", R"({"instrument":"127.0.21.61","channel":4})", token);
    EXPECT_EQ(r.status, 400) << r.body;
    r = serve.Request(
        "POST", "/api/takeover", {"Content-Type: application/json"},
        json{{"instrument", "127.0.21.61"}, {"channel", 4}, {"run", mark->run}}.dump());
    EXPECT_EQ(r.status, 403) << r.body;  // no token
    EXPECT_TRUE(Runs("127.0.21.61", 4));

    TConnection page(serve.host, serve.port);
    ASSERT_TRUE(page.Send("GET /events HTTP/1.1\r\nHost: " + serve.Authority() + "\r\n\r\n"));
    ASSERT_TRUE(Contains(page.ReadUntil("event: snapshot"), "event: snapshot"));
    r = takeOver(4, mark->run);
    ASSERT_EQ(r.status, 200) << r.body;
    const json answer = json::parse(r.body);
    EXPECT_EQ(answer["run"], mark->run);
    EXPECT_EQ(answer["technique"], "CV");
    EXPECT_TRUE(Contains(answer["previous"].get<std::string>(), "of the cli layer")) << r.body;
    // Now marked as the server's, the same run.
    const std::optional<ferrox::RunMark> now = MarkOf("127.0.21.61", 4);
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->run, mark->run);
    EXPECT_EQ(now->layer, "serve");
    EXPECT_NE(now->pid, mark->pid);
    // Once is enough.
    r = takeOver(4, mark->run);
    EXPECT_EQ(r.status, 409) << r.body;

    const std::string end = "\"finished\":true";
    ASSERT_TRUE(Contains(page.ReadUntil(end, 60000), end)) << page.Received().substr(0, 2000);
    page.ReadUntil("\n\n", 200);
    long long received = 0;
    for (const std::string &line : Lines(page.Received())) {
        if (line.rfind("data: {\"channel\"", 0) != 0 || !Contains(line, "\"rows\"")) continue;
        const json ev = json::parse(line.substr(6));
        EXPECT_EQ(ev["run"], mark->run);
        EXPECT_EQ(ev["first"].get<long long>(), received);
        received += static_cast<long long>(ev["rows"].size());
    }
    const TReply csv = serve.Request("GET", "/api/csv?instrument=127.0.21.61&channel=4");
    ASSERT_EQ(csv.status, 200) << csv.body;
    const std::vector<std::string> lines = Lines(csv.body);
    ASSERT_GT(lines.size(), 1u);
    EXPECT_EQ(lines[0], "time_s,Ewe_V,I_A,cycle,point");
    EXPECT_EQ(received + 1, static_cast<long long>(lines.size()));
    const std::vector<long> before = PointNumbers(ReadFile(killed)), after = PointNumbers(csv.body);
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(after.empty());
    EXPECT_GT(after[0], before.back());  // read by the killed run: died with it
    EXPECT_TRUE(Consecutive(after, after[0]));
    // To the run's end: 0.8 V swept at 10 mV/s is 80 s of experiment,
    // recorded every 2 mV.
    EXPECT_GT(std::stod(Fields(lines.back())[0]), 79.5);
    EXPECT_NEAR(double(after.back()), 0.8 / 0.002, 3);
    EXPECT_FALSE(Runs("127.0.21.61", 4));
    EXPECT_EQ(serve.Stop(), 0);
    std::remove(killed.c_str());
    std::remove(config.c_str());
}

// A server killed while its run goes on leaves the run marked as its; the
// next server on that host takes it back and goes on writing the same file,
// which then holds every point the channel recorded, once.
TEST(Serve, ARestartedServerTakesBackTheRunsItStarted) {
    const std::string config = NumberingConfig("restart");
    TSimProcess sim;
    ASSERT_TRUE(sim.Start("127.0.21.63", "orca3", {"--config", config}));
    auto serve = std::make_unique<TServe>();
    ASSERT_TRUE(serve->Start({"127.0.21.63", "--listen", "127.0.21.64:0"}));
    const json start{{"instrument", "127.0.21.63"},
                     {"channel", 2},
                     {"technique", "CA"},
                     {"params", {{"Duration_step[0]", 40}, {"Record_every_dT", 0.01}}}};
    TReply r = serve->Post("/api/start", start.dump(), serve->Token());
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string run = json::parse(r.body)["run"];
    ASSERT_TRUE(ServedAtLeast(*serve, 2, 50));
    serve->Kill();
    serve.reset();
    const std::string file =
        (std::filesystem::temp_directory_path() / ("ferrox-serve-" + run + ".csv")).string();
    const std::vector<long> before = PointNumbers(WholeRows(ReadFile(file)));
    {
        // As if it was killed in the middle of writing a row: the next
        // server cuts that row instead of going on after it.
        std::ofstream(file, std::ios::app | std::ios::binary) << "1.250000,0.1";
    }
    ASSERT_TRUE(Runs("127.0.21.63", 2));
    // Taken back while it still runs, after a pause in which the channel
    // kept recording.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    serve = std::make_unique<TServe>();
    ASSERT_TRUE(serve->Start({"127.0.21.63", "--listen", "127.0.21.64:0"}, true));
    std::string said;
    for (std::string line; !Contains(said, "took back") && !(line = serve->Line(15000)).empty();)
        said += line + "\n";
    EXPECT_TRUE(Contains(said, "channel 2: took back run " + run + " of the serve layer")) << said;
    const json ch = WaitFinished(*serve, 0, 2, 60);
    ASSERT_TRUE(ch.contains("served")) << ch.dump();
    EXPECT_EQ(ch["served"]["run"], run);
    EXPECT_EQ(ch["served"]["finished"], true) << ch.dump();
    const TReply csv = serve->Request("GET", "/api/csv?instrument=127.0.21.63&channel=2");
    ASSERT_EQ(csv.status, 200) << csv.body;
    const std::vector<std::string> lines = Lines(csv.body);
    ASSERT_GT(lines.size(), 1u);
    EXPECT_EQ(lines[0], "time_s,Ewe_V,I_A,cycle,point");  // one header
    // The pages count the run's points as its file does.
    EXPECT_EQ(ch["served"]["points"].get<long long>(), static_cast<long long>(lines.size()) - 1);
    // Every point the channel numbered, from the first, once: 40 s
    // recorded every 10 ms (at most a second's worth lost with the killed
    // process).
    const std::vector<long> n = PointNumbers(csv.body);
    EXPECT_TRUE(WholeAroundTheKill(n, before, long(40 / 0.01) - 1, 100));
    EXPECT_FALSE(Runs("127.0.21.63", 2));
    EXPECT_EQ(serve->Stop(), 0);
    std::remove(config.c_str());
}

// A sequence's run is taken back whole: its techniques are read from the
// channel, and each goes on into its own file, named by the run's id as
// the first server named it; together the files hold every point once.
TEST(Serve, ARestartedServerTakesBackASequenceIntoEachTechniquesFile) {
    const std::string config = NumberingConfig("restart-seq");
    TSimProcess sim;
    ASSERT_TRUE(sim.Start("127.0.21.74", "orca3", {"--config", config}));
    auto serve = std::make_unique<TServe>();
    ASSERT_TRUE(serve->Start({"127.0.21.74", "--listen", "127.0.21.75:0"}));
    const json ca1{{"technique", "CA"},
                   {"params", {{"Duration_step[0]", 20}, {"Record_every_dT", 0.01}}}};
    const json ca2{
        {"technique", "CA"},
        {"params",
         {{"Voltage_step[0]", 0.2}, {"Duration_step[0]", 20}, {"Record_every_dT", 0.01}}}};
    const json start{{"instrument", "127.0.21.74"}, {"channel", 3}, {"steps", {ca1, ca2}}};
    TReply r = serve->Post("/api/start", start.dump(), serve->Token());
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string run = json::parse(r.body)["run"];
    const std::filesystem::path dir = std::filesystem::temp_directory_path();
    const std::string files[] = {(dir / ("ferrox-serve-" + run + "-1-CA.csv")).string(),
                                 (dir / ("ferrox-serve-" + run + "-2-CA.csv")).string()};
    ASSERT_TRUE(ServedAtLeast(*serve, 3, 50));
    serve->Kill();
    serve.reset();
    std::vector<long> before;
    for (const std::string &f : files) {
        const std::vector<long> part = PointNumbers(WholeRows(ReadFile(f)));
        before.insert(before.end(), part.begin(), part.end());
    }
    ASSERT_TRUE(Runs("127.0.21.74", 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    serve = std::make_unique<TServe>();
    ASSERT_TRUE(serve->Start({"127.0.21.74", "--listen", "127.0.21.75:0"}, true));
    std::string said;
    for (std::string line; !Contains(said, "took back") && !(line = serve->Line(15000)).empty();)
        said += line + "\n";
    EXPECT_TRUE(Contains(said, "channel 3: took back run " + run + " of the serve layer")) << said;
    EXPECT_TRUE(Contains(said, files[0]) && Contains(said, files[1])) << said;
    const json ch = WaitFinished(*serve, 0, 3, 60);
    ASSERT_TRUE(ch.contains("served")) << ch.dump();
    EXPECT_EQ(ch["served"]["run"], run);
    EXPECT_EQ(ch["served"]["steps"], json::array({"CA", "CA"}));
    // The channel numbers its points from the experiment's start: the two
    // files, one after the other, hold each once.
    std::vector<long> n;
    long long rows = 0;
    for (int k = 0; k < 2; ++k) {
        const TReply csv = serve->Request(
            "GET", "/api/csv?instrument=127.0.21.74&channel=3&step=" + std::to_string(k + 1));
        ASSERT_EQ(csv.status, 200) << csv.body;
        EXPECT_EQ(csv.body, ReadFile(files[k])) << k;
        const std::vector<std::string> lines = Lines(csv.body);
        ASSERT_GT(lines.size(), 1u) << k;
        EXPECT_EQ(lines[0], "time_s,Ewe_V,I_A,cycle,point") << k;  // one header each
        rows += static_cast<long long>(lines.size()) - 1;
        const std::vector<long> part = PointNumbers(csv.body);
        n.insert(n.end(), part.begin(), part.end());
    }
    EXPECT_EQ(ch["served"]["points"].get<long long>(), rows);
    EXPECT_TRUE(WholeAroundTheKill(n, before, long(2 * 20 / 0.01) - 1, 100));
    EXPECT_FALSE(Runs("127.0.21.74", 3));
    EXPECT_EQ(serve->Stop(), 0);
    for (const std::string &f : files) std::remove(f.c_str());
    std::remove(config.c_str());
}

// An instrument that goes away while a run goes on is tried again after
// waits that double, not at every poll; when it answers again the server
// says so and polls again.
TEST(Serve, BacksOffWhileTheInstrumentIsAwayDuringARun) {
    auto sim = std::make_unique<TSimProcess>();
    ASSERT_TRUE(sim->Start("127.0.21.65", "orca3"));
    TServe serve;
    ASSERT_TRUE(serve.Start({"127.0.21.65", "--listen", "127.0.21.66:0", "--timeout", "1"}, true));
    const json start{{"instrument", "127.0.21.65"},
                     {"channel", 1},
                     {"technique", "CA"},
                     {"params", {{"Duration_step[0]", 600}, {"Record_every_dT", 0.01}}}};
    const TReply r = serve.Post("/api/start", start.dump(), serve.Token());
    ASSERT_EQ(r.status, 200) << r.body;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    sim.reset();  // killed by its process id
    // For 10 s away: waits of 0.5, 1, 2, 4, 8 s make at most 5 or 6 tries
    // (a poll every 20 ms would make hundreds).
    std::vector<std::string> tries;
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
        const std::string line = serve.Line(200);
        if (Contains(line, "does not answer; next try in")) tries.push_back(line);
    }
    EXPECT_GE(tries.size(), 3u);
    EXPECT_LE(tries.size(), 6u);
    ASSERT_FALSE(tries.empty());
    EXPECT_TRUE(Contains(tries[0], "next try in 0.5 s")) << tries[0];
    if (tries.size() >= 3) {
        EXPECT_TRUE(Contains(tries[2], "next try in 2.0 s")) << tries[2];
    }
    json state = json::parse(serve.Request("GET", "/api/state").body);
    EXPECT_EQ(state["instruments"][0]["answering"], false) << state.dump();

    sim = std::make_unique<TSimProcess>();
    ASSERT_TRUE(sim->Start("127.0.21.65", "orca3"));
    for (int k = 0; k < 200 && state["instruments"][0]["answering"] != true; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        state = json::parse(serve.Request("GET", "/api/state").body);
    }
    EXPECT_EQ(state["instruments"][0]["answering"], true) << state.dump();
    // The new emulator knows nothing of the run: the server reads that it
    // ended, and the channel is free for a new one.
    const json ch = WaitFinished(serve, 0, 1, 20);
    EXPECT_EQ(ch["served"]["finished"], true) << ch.dump();
    const TReply again = serve.Post("/api/start", start.dump(), serve.Token());
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(serve.Stop(), 0);
}

// ------------------------------------------------------------------ off the machine

// A file of the test's own in /tmp, removed at the end.
struct TTempFile {
    explicit TTempFile(const std::string &name, const std::string &text = {}, int mode = 0600)
        : path("/tmp/ferrox-serve-test-" + std::to_string(getpid()) + "-" + name) {
        std::ofstream(path) << text;
        chmod(path.c_str(), mode_t(mode));
    }
    ~TTempFile() { std::remove(path.c_str()); }
    std::string path;
};

// FERROX_SERVE_TOKEN for the processes started while it lives.
struct TTokenInEnvironment {
    explicit TTokenInEnvironment(const std::string &token) {
        setenv("FERROX_SERVE_TOKEN", token.c_str(), 1);
    }
    ~TTokenInEnvironment() { unsetenv("FERROX_SERVE_TOKEN"); }
};

const std::string kGivenToken = "b7e0c1d2a3f4958677a8b9c0d1e2f3a4";

// Off the machine the server refuses to start without a token from the
// environment or an owner-only file, and without TLS or a proxy said to do
// it. (--strict-loopback makes 127.0.21.x stand for another machine.)
TEST(Serve, OffTheMachineItNeedsATokenNotOnTheCommandLineAndTls) {
    const TTempFile readable("open-token", kGivenToken + "\n", 0644);
    const TTempFile own("own-token", kGivenToken + "\n", 0600);
    const TTempFile shortToken("short-token", "abc\n", 0600);
    const std::vector<std::string> off{"serve", "127.0.21.67", "--listen", "127.0.21.68:0",
                                       "--strict-loopback"};
    const struct {
        const char *what;
        std::vector<std::string> args;
        const char *environment;  // FERROX_SERVE_TOKEN, or null
        int status;
        const char *says;
    } cases[] = {
        {"no token", {}, nullptr, 2, "give it in FERROX_SERVE_TOKEN or a file only you may read"},
        {"a token, no TLS", {}, kGivenToken.c_str(), 2, "must not cross the network in clear"},
        {"a token file, no TLS", {"--token-file", own.path}, nullptr, 2, "in clear"},
        {"a token file others may read",
         {"--token-file", readable.path},
         nullptr,
         2,
         "may be read by others than its owner"},
        {"a token file that is missing",
         {"--token-file", own.path + ".none"},
         nullptr,
         2,
         "cannot read"},
        {"a short token", {"--token-file", shortToken.path}, nullptr, 2, "16 to 256"},
        {"a certificate without its key",
         {"--cert", own.path},
         kGivenToken.c_str(),
         2,
         "give both"},
        {"a proxy without TLS",
         {"--behind-proxy", "http://lab.example"},
         kGivenToken.c_str(),
         2,
         "https://NAME"},
        {"a certificate that is none",
         {"--cert", own.path, "--key", own.path},
         kGivenToken.c_str(),
         1,
         "cannot use the certificate and key"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = off;
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::unique_ptr<TTokenInEnvironment> env;
        if (c.environment != nullptr) env = std::make_unique<TTokenInEnvironment>(c.environment);
        const TRunResult r = RunProgram(kFerrox, args);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
        EXPECT_TRUE(Contains(r.err, c.says)) << c.what << ": " << r.err;
    }
    // No option takes the token itself.
    const TRunResult r = RunProgram(kFerrox, {"serve", "127.0.21.67", "--token", kGivenToken});
    EXPECT_EQ(r.status, 2) << r.err;
}

// Behind a TLS proxy, reading needs the token too: as a bearer, or in the
// cookie that a first visit with ?token= sets before sending the browser on
// to the page without it. The proxy's origin may ask for changes.
TEST(Serve, OffTheMachineReadingNeedsTheToken) {
    TSimProcess sim;
    ASSERT_TRUE(sim.Start("127.0.21.70", "orca3"));
    const TTempFile own("proxy-token", kGivenToken + "\n", 0600);
    TServe serve;
    ASSERT_TRUE(serve.Start({"127.0.21.70", "--listen", "127.0.21.71:0", "--strict-loopback",
                             "--token-file", own.path, "--behind-proxy", "https://lab.example"}));
    const std::string cookie = "Cookie: theme=dark; ferrox_token=" + kGivenToken;
    const struct {
        const char *what;
        std::string path;
        std::vector<std::string> headers;
        int status;
    } reads[] = {
        {"the page without the token", "/", {}, 401},
        {"the state without the token", "/api/state", {}, 401},
        {"the events without the token", "/events", {}, 401},
        {"a download without the token", "/api/csv?instrument=127.0.21.70&channel=1", {}, 401},
        {"the chart library without the token", "/uPlot.iife.min.js", {}, 401},
        {"a wrong token in the address", "/?token=0123456789abcdef0123456789abcdef", {}, 401},
        {"a wrong cookie", "/api/state", {"Cookie: ferrox_token=0123456789abcdef"}, 401},
        {"a wrong bearer", "/api/state", {"Authorization: Bearer " + kGivenToken + "0"}, 401},
        {"the page with the cookie", "/", {cookie}, 200},
        {"the state with a bearer", "/api/state", {"Authorization: Bearer " + kGivenToken}, 200},
        {"the state with the header", "/api/state", {"X-Ferrox-Token: " + kGivenToken}, 200},
        {"the chart library with the cookie", "/uPlot.iife.min.js", {cookie}, 200},
        {"the page through the proxy", "/", {cookie, "Host: lab.example"}, 200},
    };
    for (const auto &c : reads) {
        const TReply r = serve.Request("GET", c.path, c.headers);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        if (c.status == 401) {
            EXPECT_TRUE(Contains(r.body, "?token=")) << c.what << ": " << r.body;
        }
    }
    // The first visit: the cookie, and on to the page without the token.
    TReply first = serve.Request("GET", "/?token=" + kGivenToken);
    EXPECT_EQ(first.status, 303) << first.body;
    EXPECT_EQ(first.headers["location"], "/");
    const std::string set = first.headers["set-cookie"];
    EXPECT_EQ(set.rfind("ferrox_token=" + kGivenToken + ";", 0), 0u) << set;
    for (const char *part : {"HttpOnly", "SameSite=Strict", "Secure", "Path=/"})
        EXPECT_TRUE(Contains(set, part)) << part << ": " << set;
    // The page carries the given token for its changes.
    EXPECT_EQ(serve.Token(), "");  // no cookie: refused
    const TReply page = serve.Request("GET", "/", {cookie});
    EXPECT_TRUE(Contains(page.body, "content=\"" + kGivenToken + "\""));
    // The event stream with the cookie.
    TConnection events(serve.host, serve.port);
    ASSERT_TRUE(events.Send("GET /events HTTP/1.1\r\nHost: " + serve.Authority() + "\r\n" + cookie +
                            "\r\n\r\n"));
    EXPECT_TRUE(Contains(events.ReadUntil("event: snapshot"), "event: snapshot"));
    // A change from the proxy's origin, and one from elsewhere.
    const std::string stop = R"({"instrument":"127.0.21.70","channel":1})";
    const std::vector<std::string> post{"Content-Type: application/json",
                                        "X-Ferrox-Token: " + kGivenToken, "Host: lab.example"};
    std::vector<std::string> h = post;
    h.push_back("Origin: https://lab.example");
    TReply r = serve.Request("POST", "/api/stop", h, stop);
    EXPECT_EQ(r.status, 200) << r.body;
    h = post;
    h.push_back("Origin: http://lab.example");
    r = serve.Request("POST", "/api/stop", h, stop);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(serve.Stop(), 0);
}

// With a certificate the server speaks HTTPS only; a client that trusts the
// certificate reads with the token.
TEST(Serve, OffTheMachineItServesHttpsWithTheCertificateGiven) {
    if (access("/usr/bin/openssl", X_OK) != 0 || access("/usr/bin/curl", X_OK) != 0)
        GTEST_SKIP() << "openssl or curl is not installed";
    TSimProcess sim;
    ASSERT_TRUE(sim.Start("127.0.21.72", "orca3"));
    const TTempFile cert("cert.pem"), key("key.pem");
    const TRunResult made = RunProgram(
        "/usr/bin/openssl",
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.path, "-out", cert.path,
         "-days", "1", "-subj", "/CN=127.0.21.73", "-addext", "subjectAltName=IP:127.0.21.73"});
    ASSERT_EQ(made.status, 0) << made.err;
    const TTokenInEnvironment env(kGivenToken);
    TServe serve;
    ASSERT_TRUE(serve.Start({"127.0.21.72", "--listen", "127.0.21.73:0", "--strict-loopback",
                             "--cert", cert.path, "--key", key.path}));
    const std::string url = "https://" + serve.Authority();
    auto curl = [&](const std::string &path, std::vector<std::string> extra) {
        std::vector<std::string> args{"-s", "--cacert", cert.path, "-w", "\n%{http_code}"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(url + path);
        return RunProgram("/usr/bin/curl", args);
    };
    TRunResult r = curl("/api/state", {"-H", "Authorization: Bearer " + kGivenToken});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "\"instruments\"")) << r.out;
    EXPECT_TRUE(r.out.size() > 3 && r.out.substr(r.out.size() - 3) == "200") << r.out;
    r = curl("/api/state", {});
    EXPECT_TRUE(r.out.size() > 3 && r.out.substr(r.out.size() - 3) == "401") << r.out;
    // The first visit sets the cookie for the https origin.
    r = curl("/?token=" + kGivenToken, {"-D", "-"});
    EXPECT_TRUE(Contains(r.out, "Secure")) << r.out;
    // Plain HTTP to it gets no answer of HTTP.
    EXPECT_EQ(serve.Request("GET", "/api/state", {"X-Ferrox-Token: " + kGivenToken}).status, 0);
    EXPECT_EQ(serve.Stop(), 0);
}

}  // namespace

// A sequence started from the page: refused with what `ferrox run -t A -t B`
// says, and run with one CSV per technique that records points, each the
// file `ferrox run` writes for it; the events say which technique a row is of.
TEST(Serve, StartsASequenceWithTheChecksAndFilesOfFerroxRun) {
    TSimProcess sim;
    ASSERT_TRUE(sim.Start("127.0.21.59", "orca3", {"--time-scale", "50"}));
    TServe serve;
    ASSERT_TRUE(serve.Start({"127.0.21.59", "--listen", "127.0.21.60:0"}));
    const std::string token = serve.Token();
    auto start = [](const json &steps) {
        return json{{"instrument", "127.0.21.59"}, {"channel", 1}, {"steps", steps}}.dump();
    };
    const struct {
        json steps;
        std::vector<std::string> words;  // the same on ferrox run's command line
    } refused[] = {
        {json::array({{{"technique", "LOOP"}}, {{"technique", "CV"}}}), {"-t", "LOOP", "-t", "CV"}},
        {json::array(
             {{{"technique", "OCV"}, {"params", {{"Rest_time_T", -1}}}}, {{"technique", "CV"}}}),
         {"-t", "OCV", "Rest_time_T=-1", "-t", "CV"}},
        {json::array(
             {{{"technique", "OCV"}}, {{"technique", "CV"}, {"params", {{"Scan_rate", 0}}}}}),
         {"-t", "OCV", "-t", "CV", "Scan_rate=0"}},
        {json::array({{{"technique", "OCV"}}, {{"technique", "NOPE"}}}),
         {"-t", "OCV", "-t", "NOPE"}},
    };
    for (const auto &c : refused) {
        const TReply r = serve.Post("/api/start", start(c.steps), token);
        EXPECT_EQ(r.status, 400) << c.steps << ": " << r.body;
        std::vector<std::string> args{"run", "127.0.21.59", "-c", "1"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        args.insert(args.end(), {"-o", "/tmp/ferrox-serve-test-never.csv"});
        const TRunResult cli = RunProgram(kFerrox, args);
        EXPECT_EQ(cli.status, 2) << cli.err;
        EXPECT_EQ("ferrox: " + json::parse(r.body)["error"].get<std::string>() + "\n", cli.err)
            << c.steps;
    }
    for (
        const std::string &bad :
        {std::string(R"({"instrument":"127.0.21.59","channel":1,"steps":[]})"),
         std::string(R"({"instrument":"127.0.21.59","channel":1,"steps":{"technique":"CV"}})"),
         std::string(R"({"instrument":"127.0.21.59","channel":1,"steps":["CV"]})"),
         std::string(
             R"({"instrument":"127.0.21.59","channel":1,"technique":"CV","steps":[{"technique":"OCV"}]})")})
        EXPECT_EQ(serve.Post("/api/start", bad, token).status, 400) << bad;
    EXPECT_FALSE(Runs("127.0.21.59", 1));

    TConnection page(serve.host, serve.port);
    ASSERT_TRUE(page.Send("GET /events HTTP/1.1\r\nHost: " + serve.Authority() + "\r\n\r\n"));
    ASSERT_TRUE(Contains(page.ReadUntil("event: snapshot"), "event: snapshot"));
    const json ocv{{"technique", "OCV"},
                   {"params", {{"Rest_time_T", 2}, {"Record_every_dT", 0.05}}}};
    const json cv{{"technique", "CV"},
                  {"params", {{"Scan_rate", 0.5}, {"N_Cycles", 1}, {"E1", 0.6}, {"E2", -0.2}}}};
    const TReply r = serve.Post("/api/start", start(json::array({ocv, cv})), token);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["steps"], json::array({"OCV", "CV"}));
    const std::string end = "\"finished\":true";
    const std::string &events = page.ReadUntil(end, 60000);
    ASSERT_TRUE(Contains(events, end)) << events.substr(0, 2000);
    page.ReadUntil("\n\n", 200);
    // Each technique's rows follow on from its own first row.
    long long received[2] = {0, 0};
    for (const std::string &line : Lines(page.Received())) {
        if (line.rfind("data: {", 0) != 0 || !Contains(line, "\"rows\"")) continue;
        const json ev = json::parse(line.substr(6));
        ASSERT_TRUE(ev.contains("step")) << line.substr(0, 200);
        const int step = ev["step"];
        ASSERT_TRUE(step == 0 || step == 1) << step;
        EXPECT_EQ(ev["first"].get<long long>(), received[step]);
        received[step] += static_cast<long long>(ev["rows"].size());
    }

    const std::string base = "/tmp/ferrox-serve-test-seq-" + std::to_string(getpid());
    const TRunResult cli =
        RunProgram(kFerrox, {"run", "127.0.21.59", "-c", "2", "-t", "OCV", "Rest_time_T=2",
                             "Record_every_dT=0.05", "-t", "CV", "Scan_rate=0.5", "N_Cycles=1",
                             "E1=0.6", "E2=-0.2", "-q", "-o", base + ".csv"});
    ASSERT_EQ(cli.status, 0) << cli.err;
    const std::string files[] = {base + "-1-OCV.csv", base + "-2-CV.csv"};
    for (int k = 0; k < 2; ++k) {
        const TReply csv = serve.Request(
            "GET", "/api/csv?instrument=127.0.21.59&channel=1&step=" + std::to_string(k + 1));
        ASSERT_EQ(csv.status, 200) << csv.body;
        const std::vector<std::string> got = Lines(csv.body), want = Lines(ReadFile(files[k]));
        std::remove(files[k].c_str());
        ASSERT_GT(want.size(), 10u) << files[k];
        EXPECT_EQ(received[k] + 1, static_cast<long long>(got.size())) << k;
        ASSERT_EQ(got.size(), want.size()) << k;
        EXPECT_EQ(got[0], want[0]);
        for (size_t i = 1; i < got.size(); ++i)
            ASSERT_EQ(got[i].substr(0, got[i].find(',')), want[i].substr(0, want[i].find(',')))
                << k << " row " << i;
    }
    // Without a step: the first technique that records points.
    EXPECT_EQ(serve.Request("GET", "/api/csv?instrument=127.0.21.59&channel=1").body,
              serve.Request("GET", "/api/csv?instrument=127.0.21.59&channel=1&step=1").body);
    for (const auto &[step, status] :
         std::vector<std::pair<std::string, int>>{{"3", 404}, {"0", 400}, {"x", 400}, {"123", 400}})
        EXPECT_EQ(
            serve.Request("GET", "/api/csv?instrument=127.0.21.59&channel=1&step=" + step).status,
            status)
            << step;
    EXPECT_EQ(serve.Stop(), 0);
}
