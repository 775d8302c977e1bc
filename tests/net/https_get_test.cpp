/*
 * Drives net::https_get against local HTTPS servers and checks what the caller gets back: an
 * answer, whatever its status, or an exception that tells the kind of failure. The tests share a
 * pattern: register routes, start the server, take an endpoint from the local_service, adjust it,
 * then fetch. Several judge by the server's own record of requests, which shows what was really
 * sent and over which connection. Two start the fetch_probe program in a child process, because a
 * memory limit or a private mount must not touch the test process itself.
 */
#include "net/https_get.hpp"
#include "net/request_ledger.hpp"
#include "tests/support/flood.hpp"
#include "tests/support/local_service.hpp"
#include "tests/support/loopback_only.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <QDir>
#include <QProcess>

#include <set>

using namespace std::chrono_literals;
using test_support::local_service;

namespace {

// Serves /hop/N, which redirects to /hop/N-1, down to /hop/0, which answers "arrived".
void add_redirect_chain(local_service& service) {
    // /hop/N costs N redirects and N + 1 requests: /hop/2 sends the client to /hop/1, then /hop/0,
    // which answers. The handler keeps a reference to service, so service must outlive the
    // serving.
    service.server.routes().Get(
        R"(/hop/(\d+))", [&service](const httplib::Request& request, httplib::Response& response) {
            const int left = std::stoi(request.matches[1]);
            if (left == 0) {
                response.set_content("arrived", "text/plain");
                return;
            }
            response.set_redirect(service.server.url("/hop/" + std::to_string(left - 1)), 302);
        });
}

TEST(https_get, redirects_are_followed_up_to_thirty_in_a_row) {
    local_service service;
    add_redirect_chain(service);
    service.server.start();

    // Thirty is the last count allowed: /hop/30 follows thirty redirects and still arrives, while
    // /hop/31 below needs one more and throws.
    for (const int hops : {3, 30}) {
        SCOPED_TRACE(hops);
        const auto answer =
            net::https_get(service.server.url("/hop/" + std::to_string(hops)), {}, service.endpoint());
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, "arrived");
    }
    EXPECT_THROW(net::https_get(service.server.url("/hop/31"), {}, service.endpoint()), net::transport_error);
}

TEST(https_get, an_endpoint_that_does_not_follow_gets_the_redirect_and_where_it_points) {
    local_service service;
    add_redirect_chain(service);
    service.server.routes().Get("/relative", [](const httplib::Request&, httplib::Response& response) {
        response.status = 301;
        response.set_header("Location", "hop/0?x=1");
    });
    service.server.start();
    net::service_endpoint unfollowed = service.endpoint();
    unfollowed.follow_redirects = false;
    // redirect_url is expected empty when the answer is no redirect, so a caller can tell the two
    // apart by it.
    struct redirect_case {
        std::string target;
        long status;
        std::string redirect_url;
    };
    const std::vector<redirect_case> cases{
        {"/hop/3", 302, service.server.url("/hop/2")},
        {"/relative", 301, service.server.url("/hop/0?x=1")},  // resolved against the request's address
        {"/hop/0", 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // The server's record grows over the whole test, so only the difference across this one
        // call tells how many requests it made.
        const size_t before = service.server.requests().size();
        const auto answer = net::https_get(service.server.url(c.target), {}, unfollowed);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.redirect_url, c.redirect_url);
        EXPECT_EQ(service.server.requests().size(), before + 1);  // one exchange, whatever it said
    }
    // The same kept connection follows again for an endpoint that does.
    net::service_endpoint followed = service.endpoint();
    // Taking over the kept connection puts both settings on one connection in turn: the earlier
    // choice not to follow must not stick to it.
    followed.kept = unfollowed.kept;
    const auto answer = net::https_get(service.server.url("/hop/3"), {}, followed);
    EXPECT_EQ(answer.body, "arrived");
    // A redirect that was followed is not reported: the field speaks only of one left to the
    // caller.
    EXPECT_EQ(answer.redirect_url, "");
}

TEST(https_get, redirect_to_plain_http_is_refused) {
    local_service service;
    service.server.routes().Get("/downgrade", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("http://127.0.0.1:9/elsewhere", 302);
    });
    service.server.start();
    // The 302 itself was answered, but the caller gets an exception and not that answer, because
    // the redirect leads away from HTTPS.
    EXPECT_THROW(net::https_get(service.server.url("/downgrade"), {}, service.endpoint()),
                 net::transport_error);
    EXPECT_EQ(service.server.requests().size(), 1u);
}

TEST(https_get, error_status_still_returns_the_body_and_content_type) {
    local_service service;
    service.server.routes().Get("/bad", [](const httplib::Request&, httplib::Response& response) {
        response.status = 400;
        response.set_content(R"({"error":"Invalid Pincode"})", "application/json");
    });
    service.server.start();
    // An HTTP error status is an answer and not a failure of the transport, so nothing is thrown
    // and the caller can read the service's own error text.
    const auto answer = net::https_get(service.server.url("/bad"), {}, service.endpoint());
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, R"({"error":"Invalid Pincode"})");
    EXPECT_EQ(answer.content_type, "application/json");
}

TEST(https_get, certificate_from_an_authority_not_in_the_bundle_is_refused) {
    local_service service;
    test_support::test_authority stranger("Someone else's CA");
    // The request goes to this server, whose certificate comes from stranger. The local_service is
    // never started here; it lends its endpoint, whose bundle does not hold that authority.
    test_support::https_server impostor(stranger.issue());
    impostor.routes().Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("should never be read", "text/plain");
    });
    impostor.start();
    EXPECT_THROW(net::https_get(impostor.url("/"), {}, service.endpoint()), net::transport_error);
}

TEST(https_get, a_stalling_server_is_ended_by_the_time_limit) {
    local_service service;
    service.server.routes().Get("/slow", [&service](const httplib::Request&, httplib::Response& response) {
        // The stall is far longer than the 300 ms allowed below, so the answer can't arrive before
        // the limit does.
        service.stall(10s);
        response.set_content("late", "text/plain");
    });
    service.server.start();
    auto endpoint = service.endpoint();
    endpoint.total_timeout = 300ms;
    EXPECT_THROW(net::https_get(service.server.url("/slow"), {}, endpoint), net::timeout_error);
}

TEST(https_get, a_body_past_the_limit_is_refused_whether_declared_or_counted) {
    // The limit itself is still allowed: a body of 4 MiB (4194304 bytes) passes, and one declared
    // a single byte longer is refused. A chunked body declares no length, so it can only be caught
    // by counting what arrives.
    constexpr size_t limit = 4 << 20;
    local_service service;
    service.server.routes().Get("/exact", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(limit, 'x'), "text/plain");
    });
    service.server.routes().Get("/declared", [&](const httplib::Request&, httplib::Response& response) {
        test_support::flood(service.server, response, limit + 1);
    });
    service.server.routes().Get("/chunked", [&](const httplib::Request&, httplib::Response& response) {
        test_support::flood(service.server, response, 0);
    });
    service.server.start();
    auto endpoint = service.endpoint();
    endpoint.body_limit = limit;

    EXPECT_EQ(net::https_get(service.server.url("/exact"), {}, endpoint).body.size(), limit);
    for (const char* target : {"/declared", "/chunked"}) {
        SCOPED_TRACE(target);
        EXPECT_THROW(net::https_get(service.server.url(target), {}, endpoint), net::size_limit_error);
    }
    // The limit we ship, against a body without end.
    EXPECT_THROW(net::https_get(service.server.url("/chunked"), {}, service.endpoint()),
                 net::size_limit_error);
    // The transfers before this were broken off midway. The same endpoint must still bring in a
    // whole body afterwards.
    EXPECT_EQ(net::https_get(service.server.url("/exact"), {}, endpoint).body.size(), limit);
}

// What a child process left behind: its exit code, or -1 when it did not end normally, and what it
// wrote to stdout.
struct command_result {
    int exit_code;
    std::string output;
};

command_result run(const QString& program, const QStringList& arguments) {
    QProcess process;
    // The child's stderr goes straight to the test's own, so that the captured output holds stdout
    // alone and can be compared line by line.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    if (!process.waitForFinished(60'000)) process.kill();
    // A child killed by a signal gives -1, which keeps a crash from passing for the exit code 0
    // the tests ask for.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput().toStdString()};
}

TEST(https_get, running_out_of_memory_for_the_body_is_reported_after_libcurl_returns) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer reserves far more address space than the 256 MiB allowed below, so the
    // probe would fail before it fetched anything.
    GTEST_SKIP() << "AddressSanitizer can't run under an address-space limit";
#else
    local_service service;
    service.server.routes().Get("/endless", [&](const httplib::Request&, httplib::Response& response) {
        test_support::flood(service.server, response, 0, size_t(1) << 30);
    });
    service.server.start();
    // 256 MiB of address space, with no body limit short of 1 GiB: the body can't grow to it.
    const auto result =
        run(QStringLiteral("prlimit"), {QStringLiteral("--as=268435456"), QStringLiteral(FETCH_PROBE_BINARY),
                                        QString::fromStdString(service.server.url("/endless")),
                                        QString::fromStdString(service.ca_file), QString::number(1 << 30)});
    // Exit code 0 shows that the probe lived to print its line. The prefix shows which of its
    // handlers ran: an exception of another kind would print "other failure: ", and reaching the
    // body limit "size limit: ". Searching with rfind from position 0 tests for a prefix.
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(result.output.rfind("transport error: ", 0), 0u) << result.output;
#endif
}

// A folder that trusts `authority` the way the system's certificate folder does: a bundle and a hashed link.
void write_trust_folder(const test_support::test_authority& authority, const std::string& folder) {
    const std::string pem = authority.certificate_pem();
    // The BIO reads from pem's memory without copying it, so pem has to stay alive and unchanged
    // until the certificate is parsed.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), &BIO_free);
    const test_support::x509_ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    char hashed[16];
    // OpenSSL looks an authority up in a folder by the hash of its subject name, as eight hex
    // digits and a counter, which is 0 for the first of that hash. With the closing NUL that is 11
    // characters, so 16 are enough. The folder must already exist when the files are written.
    std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(cert.get()));
    authority.write_certificate(folder + "/" + hashed);
    authority.write_certificate(folder + "/ca-certificates.crt");
}

TEST(https_get, a_ca_bundle_replaces_the_authorities_the_system_trusts) {
    // Unprivileged, a user namespace lets us have a mount namespace of our own.
    QStringList unshare{QStringLiteral("--mount"), QStringLiteral("--propagation"),
                        QStringLiteral("private")};
    // Running "true" is a trial that costs nothing. If the plain mount namespace is refused, the
    // user namespace options are put in front, "--user" ending up first, and the trial is
    // repeated; only when that fails too is the test skipped.
    if (run(QStringLiteral("unshare"), unshare + QStringList{QStringLiteral("true")}).exit_code != 0)
        unshare.prepend(QStringLiteral("--map-root-user")), unshare.prepend(QStringLiteral("--user"));
    if (run(QStringLiteral("unshare"), unshare + QStringList{QStringLiteral("true")}).exit_code != 0)
        GTEST_SKIP() << "no private mount namespace can be made here";

    local_service service;  // the server's authority: the "system" trusts it, the bundle does not
    service.server.routes().Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("trusted", "text/plain");
    });
    service.server.start();
    // write_trust_folder does not make the folder itself, so it is made here first.
    QDir().mkpath(QString::fromStdString(service.scratch.path("certs")));
    write_trust_folder(service.authority, service.scratch.path("certs"));
    test_support::test_authority stranger("Another CA");
    const std::string bundle = service.scratch.path("other.pem");
    stranger.write_certificate(bundle);

    // The system's folder, here ours, is bound over /etc/ssl/certs for these two requests only.
    const QString script = QStringLiteral(
        "mount --bind \"$0\" /etc/ssl/certs && \"$1\" \"$2\" '' 1000 && \"$1\" \"$2\" \"$3\" 1000");
    // With sh -c, the words after the script become $0, $1 and so on: $0 is the trust folder, $1
    // the probe, $2 the URL and $3 the bundle. The two probe runs differ only in their bundle
    // argument. The probe exits with 0 even when its fetch fails, so "&&" goes on to the second
    // run whatever the first one printed.
    const auto result = run(QStringLiteral("unshare"),
                            unshare + QStringList{QStringLiteral("sh"), QStringLiteral("-c"), script,
                                                  QString::fromStdString(service.scratch.path("certs")),
                                                  QStringLiteral(FETCH_PROBE_BINARY),
                                                  QString::fromStdString(service.server.url("/")),
                                                  QString::fromStdString(bundle)});
    // A mount that fails stops the script with another code, and then there are no two lines to
    // compare.
    ASSERT_EQ(result.exit_code, 0) << result.output;
    // Index just past the first newline. With no newline at all, npos + 1 wraps to 0, the first
    // line is taken as empty, and the next expectation fails.
    const auto second_line = result.output.find('\n') + 1;
    // The seven bytes are the body "trusted".
    EXPECT_EQ(result.output.substr(0, second_line), "answer 200, 7 bytes\n") << "the system's trust";
    // rfind starting at second_line can return that same index only if the second line begins with
    // the prefix.
    EXPECT_EQ(result.output.rfind("transport error: ", second_line), second_line) << result.output;
}

// Gives the distinct client ports among the recorded requests. Each connection from this machine
// has its own client port, so the size of the set counts the connections that carried a request;
// one that broke off in the TLS handshake is not among them.
std::set<int> connections_of(const test_support::https_server& server) {
    std::set<int> ports;
    for (const auto& request : server.requests()) ports.insert(request.remote_port);
    return ports;
}

TEST(https_get, requests_to_one_service_keep_its_connection) {
    local_service service;
    test_support::https_server elsewhere(service.authority.issue());  // another host, trusted
    test_support::test_authority stranger_ca("Another CA");
    test_support::https_server stranger(stranger_ca.issue());  // another host, not trusted
    for (auto* server : {&service.server, &elsewhere, &stranger})
        server->routes().Get("/postal", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("110001\n", "text/plain");
        });
    // Sends /moved/elsewhere to the trusted host and any other word to the stranger. The address
    // is built when the request comes in, by which time all the servers are running.
    service.server.routes().Get(R"(/moved/(\w+))",
                                [&](const httplib::Request& request, httplib::Response& response) {
                                    const auto& to = request.matches[1] == "elsewhere" ? elsewhere : stranger;
                                    response.set_redirect(to.url("/postal"), 302);
                                });
    for (auto* server : {&service.server, &elsewhere, &stranger}) server->start();
    const auto endpoint = service.endpoint();

    // Three requests from a single client port: the second and third travel over the connection
    // the first one opened.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(net::https_get(service.server.url("/postal"), {}, endpoint).body, "110001\n");
    EXPECT_EQ(service.server.requests().size(), 3u);
    EXPECT_EQ(connections_of(service.server).size(), 1u);

    // A copy of the endpoint, as each search makes, shares the connection. A redirect to another host is
    // followed there and leaves the first connection kept; one to a host the bundle does not trust is still
    // refused, though a connection is kept.
    const auto copy = endpoint;
    EXPECT_EQ(net::https_get(service.server.url("/moved/elsewhere"), {}, copy).body, "110001\n");
    EXPECT_EQ(net::https_get(service.server.url("/postal"), {}, copy).body, "110001\n");
    EXPECT_EQ(connections_of(service.server).size(), 1u);
    EXPECT_THROW(net::https_get(service.server.url("/moved/stranger"), {}, copy), net::transport_error);
    EXPECT_EQ(elsewhere.requests().size(), 1u);
    // The stranger is turned down while its certificate is checked, before an HTTP request is
    // sent, so its record stays empty.
    EXPECT_TRUE(stranger.requests().empty());
}

TEST(https_get, a_kept_connection_the_server_closed_is_replaced_unseen) {
    local_service service;
    service.server.routes().set_keep_alive_max_count(1);  // closes each connection after one answer
    service.server.routes().Get("/postal", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("110001\n", "text/plain");
    });
    service.server.start();
    // One endpoint serves all three calls, so the second and third begin with a kept connection
    // that the server has already closed. The caller must notice nothing of it.
    const auto endpoint = service.endpoint();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(net::https_get(service.server.url("/postal"), {}, endpoint).body, "110001\n");
    }
    // Three requests from three client ports: each was carried by a new connection.
    EXPECT_EQ(connections_of(service.server).size(), 3u);
}

TEST(https_get, unreachable_service_is_a_transport_failure_naming_its_cause_once) {
    net::service_endpoint nowhere;
    // Port 1 on loopback: nothing listens there.
    try {
        net::https_get("https://127.0.0.1:1/postal", {}, nowhere);
        // Reached only if nothing was thrown; without it, a fetch that succeeded would pass the
        // test silently.
        ADD_FAILURE() << "reached port 1";
    } catch (const net::transport_error& failure) {
        const std::string what = failure.what();
        // This is libcurl's general text for the error, and its detailed message can end in the
        // same words, so simply joining the two would say it twice. The second search starts one
        // character past the first hit and must find nothing.
        const std::string cause = "Couldn't connect to server";
        const auto first = what.find(cause);
        ASSERT_NE(first, std::string::npos) << what;
        EXPECT_EQ(what.find(cause, first + 1), std::string::npos) << what;
        EXPECT_NE(what.find("127.0.0.1 port 1"), std::string::npos) << what;  // libcurl's detail stays
    }
}

TEST(https_get, the_proxy_variables_are_followed_and_no_proxy_passes_them_by) {
    local_service service;
    service.server.routes().Get("/postal", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("110001", "text/plain");
    });
    service.server.start();
    struct proxy_case {
        const char* proxy_variable;
        const char* no_proxy_variable;  // set to 127.0.0.1, or nothing
        bool reaches_the_service;
    };
    // The proxy is port 1 on loopback, where nothing listens: a request that goes through it fails.
    const std::vector<proxy_case> cases{
        {"https_proxy", nullptr, false},   {"HTTPS_PROXY", nullptr, false},
        {"all_proxy", nullptr, false},     {"https_proxy", "NO_PROXY", true},
        {"https_proxy", "no_proxy", true}, {"HTTPS_PROXY", "NO_PROXY", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.proxy_variable) + " " + (c.no_proxy_variable ? c.no_proxy_variable : "-"));
        // The environment belongs to the whole process. A value left in either spelling would let
        // the request go round the proxy, and the cases that must fail would succeed.
        for (const char* name : {"NO_PROXY", "no_proxy"}) qunsetenv(name);
        qputenv(c.proxy_variable, QByteArrayLiteral("http://127.0.0.1:1"));
        if (c.no_proxy_variable) qputenv(c.no_proxy_variable, QByteArrayLiteral("127.0.0.1"));
        try {
            const auto answer = net::https_get(service.server.url("/postal"), {}, service.endpoint());
            EXPECT_TRUE(c.reaches_the_service) << "went round the proxy";
            EXPECT_EQ(answer.body, "110001");
        } catch (const net::transport_error& failure) {
            EXPECT_FALSE(c.reaches_the_service) << failure.what();
            // The space after the 1 matters: without it, a service port such as 12345 would match
            // too, and the failure could not be pinned on the proxy.
            EXPECT_NE(std::string(failure.what()).find("port 1 "), std::string::npos) << failure.what();
        }
        // Undone after each case, whether it threw or not, so that neither the next case nor a
        // later test is sent to the dead proxy.
        qunsetenv(c.proxy_variable);
        test_support::keep_requests_on_loopback();
    }
}

// The GET itself takes the turns: an endpoint with a ledger can't send around it. The ledger's clock moves
// only when it waits, so the waits are what the rules asked for.
TEST(https_get, a_ledgered_endpoint_waits_its_turn_records_the_window_at_once_and_writes_a_refusal_down) {
    local_service service;
    service.server.routes().Get("/answer", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("{}", "application/json");
    });
    service.server.routes().Get("/refused", [](const httplib::Request&, httplib::Response& response) {
        response.status = 403;
        response.set_content("<html>Forbidden</html>", "text/html");
    });
    service.server.start();
    net::wall_time now{std::chrono::milliseconds(1'900'000'000'000)};
    std::vector<std::chrono::milliseconds> waited;
    const std::string path = service.scratch.path("requests");
    // Makes a ledger of its own for each endpoint, but over the same file. The watcher and the
    // window thus learn of each other's requests only through what is written there. The clock and
    // the list of waits are captured by reference and shared by both.
    const auto use = [&](net::ledger_use::mode how) {
        auto made = std::make_shared<net::ledger_use>();
        made->ledger = std::make_shared<net::request_ledger>(path, net::ledger_rules{}, [&] { return now; });
        made->how = how;
        made->wait = [&](net::wall_time until) {
            waited.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
            // The clock moves on to the time waited for, and max keeps it from running backwards
            // if that time has already passed.
            now = std::max(now, until);
        };
        return made;
    };
    net::service_endpoint watcher = service.endpoint(), window = service.endpoint();
    watcher.ledger = use(net::ledger_use::mode::wait_turn);
    window.ledger = use(net::ledger_use::mode::record_only);
    // Sums the waits since the last call and forgets them, so each expectation sees its own
    // request's waits, even if one turn was waited for in several steps.
    const auto waited_in_all = [&] {
        std::chrono::milliseconds all{0};
        for (const auto wait : waited) all += wait;
        waited.clear();
        return all;
    };

    EXPECT_EQ(net::https_get(service.server.url("/answer"), {}, watcher).status, 200);
    EXPECT_EQ(waited_in_all(), 0ms);
    EXPECT_EQ(net::https_get(service.server.url("/answer"), {}, watcher).status, 200);
    EXPECT_EQ(waited_in_all(), 3s);  // from the end of the first
    // One second on, the watcher's own last request would leave 2 s to wait. The 3 s expected
    // below therefore prove that the window's request was recorded and that the gap is counted
    // from it.
    now += 1s;
    EXPECT_EQ(net::https_get(service.server.url("/answer"), {}, window).status, 200);
    EXPECT_EQ(waited_in_all(), 0ms);  // the window goes at once...
    EXPECT_EQ(net::https_get(service.server.url("/answer"), {}, watcher).status, 200);
    EXPECT_EQ(waited_in_all(), 3s);  // ...and the watcher holds back from its end

    EXPECT_EQ(net::https_get(service.server.url("/refused"), {}, window).status, 403);
    // Asked through the watcher's ledger, though it was the window that met the 403: the refusal
    // has to be in the shared file. This asserts, because the next line dereferences the result.
    ASSERT_TRUE(watcher.ledger->ledger->paused_until());
    EXPECT_EQ(*watcher.ledger->ledger->paused_until(), now + 5min);
    std::vector<net::wall_time> told;
    watcher.ledger->on_pause = [&](net::wall_time until) { told.push_back(until); };
    EXPECT_EQ(net::https_get(service.server.url("/answer"), {}, watcher).status, 200);
    // Exactly five minutes: the usual 3 s gap runs out within the pause and is not added to it.
    EXPECT_EQ(waited_in_all(), 5min);
    EXPECT_EQ(told.size(), 1u);
    // Four answers before the refusal, counting both endpoints, then the refusal and the answer
    // after the pause make six, so waiting itself sends nothing.
    EXPECT_EQ(service.server.requests().size(), 6u);
}

TEST(encode_query_value, reserved_and_non_ascii_bytes_are_percent_encoded) {
    struct encoding_case {
        std::string value, encoded;
    };
    // Letters, digits and "-._~" stay as they are, and any other byte becomes "%" with two capital
    // hex digits, so "&" (byte 26) gives %26. A space becomes %20 and a plus sign %2B, since many
    // servers read a bare plus as a space. A character of three UTF-8 bytes gives three such
    // groups, and an empty value stays empty.
    const std::vector<encoding_case> cases{
        {"110001", "110001"},
        {"a&b=c", "a%26b%3Dc"},
        {" 18-05-2021 ", "%2018-05-2021%20"},
        {"+#?/", "%2B%23%3F%2F"},
        {"\xe0\xa4\xa6", "%E0%A4%A6"},  // Devanagari DA
        {"", ""},
        {"-._~", "-._~"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(net::encode_query_value(c.value), c.encoded);
    }
}

}  // namespace
