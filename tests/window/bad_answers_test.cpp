// Bad answers and network faults through the real window: each ends in a defined way and nothing crashes.
#include "search/session_cells.hpp"
#include "tests/window/fixture.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractTextDocumentLayout>
#include <QMessageBox>
#include <QTextBlock>
#include <QTextLayout>

namespace {

using namespace std::chrono_literals;
using test_support::window_fixture;

// A case pairs a body with one of these, and the switch in the test below decides which checks
// follow from it.
enum class outcome { listed, info_box, error_box, stderr_line };

// The three arguments go into the text verbatim as JSON tokens, so a caller brings its own quotes:
// "\"N\"" becomes a string, while 1e400 or true lands bare where a number is expected.
std::string session_json(const std::string& name, const std::string& capacity,
                         const std::string& dose1 = "1") {
    return R"({"min_age_limit":45,"name":)" + name +
           R"(,"pincode":110001,"vaccine":"COVAXIN","available_capacity":)" + capacity +
           R"(,"available_capacity_dose1":)" + dose1 + R"(,"available_capacity_dose2":0,"date":"d"})";
}

// Wraps exactly one session, which is why a listing made from it fills a single line in each
// column.
std::string answer_of(const std::string& session) {
    return R"({"sessions":[)" + session + "]}";
}

struct bad_answer_case {
    const char* what;
    std::string body;
    outcome expected;
    // Cells are compared with their padding: a name fills 30 characters (N plus 29 spaces, or 29
    // of the x's plus one), an age 6, a vaccine 8 and the numbers 5, doses to the right and
    // capacity to the left. A longer number is kept whole. Leave this empty for a case that is not
    // listed, and give all seven for one that is, since the check indexes 0 to 6.
    std::vector<std::string> first_cells;  // for a listing: the seven cells of its first line
};

using bad_answers = window_fixture;

// All cases run through one window in turn, so each also shows that the window outlived the case
// before it. Where a failing case follows a listed one, its empty columns prove that the old
// listing was cleared.
TEST_F(bad_answers, each_ends_in_a_defined_way) {
    // The brackets balance, so the depth is the strain and not the syntax: a reader that recursed
    // once per level would need 100,000 stack frames.
    const size_t deep = 100'000;
    const std::string fifty_mb_name = "\"" + std::string(50 * 1024 * 1024, 'x') + "\"";
    std::string fifty_mb_vaccine = session_json("\"N\"", "4");
    // 7 is the length of COVAXIN. The text must occur in what session_json writes, because replace
    // throws when find returns npos.
    fifty_mb_vaccine.replace(fifty_mb_vaccine.find("COVAXIN"), 7, std::string(50 * 1024 * 1024, 'V'));
    // Texts holding a NUL are built with an explicit length, 3 for the name and 16 for the raw
    // body, since a plain C string would end at the NUL. The numbers sit at type limits: 1e400 is
    // beyond the largest double, about 1.8e308, 18446744073709551616 is one more than an unsigned
    // 64-bit integer holds, and -9223372036854775809 is one less than a signed one does. A
    // capacity of zero, minus zero or below shows NA.
    const std::vector<bad_answer_case> cases{
        {"nested 100,000 deep", std::string(deep, '[') + std::string(deep, ']'), outcome::stderr_line, {}},
        {"sessions nested 100,000 deep",
         R"({"sessions":)" + std::string(deep, '[') + std::string(deep, ']') + "}",
         outcome::stderr_line,
         {}},
        {"a 50 MB answer",
         answer_of(session_json(fifty_mb_name, "3")),
         outcome::listed,
         {"Available", std::string(29, 'x') + " ", "45+   ", "COVAXIN ", "    1", "    0", "3    "}},
        {"a 50 MB vaccine",
         answer_of(fifty_mb_vaccine),
         outcome::listed,
         {"Available", "N" + std::string(29, ' '), "45+   ",
          std::string(search::longest_cell_text, 'V') + "\xe2\x80\xa6", "    1", "    0", "4    "}},
        {"invalid UTF-8 in a name",
         answer_of(session_json("\"Caf\xe9 Clinic\"", "0")),
         outcome::listed,
         {"  NA  ", "Caf\xef\xbf\xbd Clinic" + std::string(19, ' '), "45+   ", "COVAXIN ", "    1", "    0",
          "0    "}},
        {"a NUL inside a name",
         answer_of(session_json(R"("A\u0000B")", "2")),
         outcome::listed,
         {"Available", std::string("A\0B", 3) + std::string(27, ' '), "45+   ", "COVAXIN ", "    1", "    0",
          "2    "}},
        {"a raw NUL byte in the body", std::string("{\"sessions\":[\0]}", 16), outcome::stderr_line, {}},
        {"1e400", answer_of(session_json("\"N\"", "1e400")), outcome::stderr_line, {}},
        {"1e400 in a member the listing never reads",
         R"({"sessions":[)" + session_json("\"N\"", "2").insert(1, R"("fee":1e400,)") + "]}",
         outcome::listed,
         {"Available", "N" + std::string(29, ' '), "45+   ", "COVAXIN ", "    1", "    0", "2    "}},
        {"an unpaired surrogate in a name",
         answer_of(session_json(R"("A\ud800B")", "2")),
         outcome::listed,
         {"Available",
          "A\xef\xbf\xbd"
          "B" +
              std::string(27, ' '),
          "45+   ", "COVAXIN ", "    1", "    0", "2    "}},
        {"-0.0",
         answer_of(session_json("\"N\"", "-0.0", "-0.0")),
         outcome::listed,
         {"  NA  ", "N" + std::string(29, ' '), "45+   ", "COVAXIN ", " -0.0", "    0", "-0.0 "}},
        {"2^64",
         answer_of(session_json("\"N\"", "18446744073709551616", "18446744073709551616")),
         outcome::listed,
         {"Available", "N" + std::string(29, ' '), "45+   ", "COVAXIN ", "18446744073709551616", "    0",
          "18446744073709551616"}},
        {"below -2^63",
         answer_of(session_json("\"N\"", "-9223372036854775809")),
         outcome::listed,
         {"  NA  ", "N" + std::string(29, ' '), "45+   ", "COVAXIN ", "    1", "    0",
          "-9223372036854775809"}},
        {"sessions an object", R"({"sessions":{"0":{}}})", outcome::stderr_line, {}},
        {"an element that is a number", R"({"sessions":[7]})", outcome::stderr_line, {}},
        {"true as a capacity", answer_of(session_json("\"N\"", "true")), outcome::stderr_line, {}},
    };
    open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        serve_json(c.body);
        // The window and its recorder live through all the cases, so a message left from an
        // earlier one would be blamed on this one.
        shown.clear();
        // The capture encloses the search alone. The checks right after it rely on the click
        // returning only when the request has ended and the columns are filled or cleared.
        testing::internal::CaptureStderr();
        search(QStringLiteral("110001"));
        const std::string diagnostic = testing::internal::GetCapturedStderr();
        const auto texts = column_texts();
        switch (c.expected) {
            case outcome::listed:
                EXPECT_TRUE(shown.empty());
                EXPECT_EQ(diagnostic, "");
                // Each cell is followed by a newline in its column, and comparing whole texts also
                // proves that there is no second line. The index is printed to tell which column
                // differs.
                for (size_t i = 0; i < 7; ++i) EXPECT_EQ(texts[i], c.first_cells[i] + "\n") << i;
                break;
            case outcome::stderr_line:
                EXPECT_TRUE(shown.empty());
                // One newline means one line, however large or odd the body was.
                EXPECT_EQ(std::count(diagnostic.begin(), diagnostic.end(), '\n'), 1) << diagnostic;
                // Searching backwards from position 0 can match only at the very start, so
                // anything printed ahead of the prefix fails too.
                EXPECT_EQ(diagnostic.rfind("jabtrack: search_vaccine_avl failed: ", 0), 0u) << diagnostic;
                for (const auto& text : texts) EXPECT_EQ(text, "");
                break;
            // An outcome with no branch of its own fails the test instead of passing unchecked.
            default:
                FAIL();
        }
    }
}

// A listener that takes each connection and closes it before sending a byte.
struct closing_listener {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Zero until the constructor has asked the kernel which port it assigned.
    int port = 0;
    // Written by the destroying thread and read by the accepting one, hence atomic.
    std::atomic<bool> stopping{false};
    std::thread thread;

    closing_listener() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The address was zero-initialised, so its port is 0 and the kernel picks a free one. That
        // lets tests run side by side without agreeing on a number.
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // Listening starts before the port is known to anyone, so a client that connects before
        // the thread reaches accept waits in the queue instead of being refused.
        listen(fd, 4);
        // In and out: getsockname reads the buffer's size here and writes back the length it used.
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        thread = std::thread([this] {
            while (!stopping) {
                const int client = accept(fd, nullptr, nullptr);
                // A negative result is what accept gives once the destructor has shut the socket
                // down; the loop then looks at the flag again.
                if (client >= 0) close(client);
            }
        });
    }
    // The order matters. The flag is raised first so that the thread, once woken, leaves its loop;
    // shutdown wakes an accept that is blocked, which close alone need not do on Linux; and join
    // comes last, as it would otherwise wait for a connection that may not come.
    ~closing_listener() {
        stopping = true;
        shutdown(fd, SHUT_RDWR);
        close(fd);
        thread.join();
    }
};

// Each character that ends a line or a block in the toolkit's text shows as a space, so every column keeps
// exactly one line per session: counted in the columns' own blocks and laid-out lines.
TEST_F(bad_answers, characters_that_break_lines_or_blocks_keep_every_column_in_step) {
    // The doubled backslash sends a JSON escape, so the character appears only after parsing; a
    // bare control character inside a JSON string would make the whole body invalid. QTextDocument
    // uses U+FDD0 and U+FDD1 internally to mark where a frame begins and ends.
    const std::vector<std::string> breaks{"\\n",     "\\r",     "\\u000b", "\\u000c", "\\u0085",
                                          "\\u2028", "\\u2029", "\\ufdd0", "\\ufdd1"};
    std::string sessions;
    for (const auto& ch : breaks) {
        if (!sessions.empty()) sessions += ',';
        // The character goes into a name, a vaccine and a dose sent as a string, which covers a
        // cell cut to width, one padded at its right and one padded at its left.
        sessions += R"({"min_age_limit":45,"name":"A)" + ch + R"(B","pincode":1,"vaccine":"V)" + ch +
                    R"(X","available_capacity":1,"available_capacity_dose1":"1)" + ch +
                    R"(2","available_capacity_dose2":0,"date":"d"})";
    }
    serve_json(R"({"sessions":[)" + sessions + "]}");
    open();
    search(QStringLiteral("110001"));
    EXPECT_TRUE(shown.empty());
    for (QPlainTextEdit* column : columns()) {
        SCOPED_TRACE(column->objectName().toStdString());
        QTextDocument* document = column->document();
        // Nine sessions each end in a newline, which leaves an empty tenth block after the last.
        EXPECT_EQ(document->blockCount(), int(breaks.size()) + 1);
        for (QTextBlock block = document->firstBlock(); block.isValid(); block = block.next()) {
            document->documentLayout()->blockBoundingRect(block);  // lays the block out
            // A line separator such as U+2028 splits a block into two laid-out lines without
            // adding a block, so the block count alone would miss it. At most one, because the
            // last block is empty.
            EXPECT_LE(block.layout()->lineCount(), 1) << block.blockNumber();
        }
    }
    const auto texts = column_texts();
    // Lengths include the newline: 30 + 1 for a name, 8 + 1 for a vaccine and 5 + 1 for a dose.
    EXPECT_EQ(texts[1].substr(0, 31), "A B" + std::string(27, ' ') + "\n");
    EXPECT_EQ(texts[3].substr(0, 9), "V X     \n");
    EXPECT_EQ(texts[4].substr(0, 6), "  1 2\n");
}

TEST_F(bad_answers, broken_transfers_are_reported_and_list_nothing) {
    closing_listener closer;
    sessions_handler = [](const httplib::Request&, httplib::Response& response) {
        // Promises 1000 bytes, sends 20, and hangs up.
        response.set_content_provider(1000, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
            // The 20 bytes end inside a member's name. Returning false makes the server give up
            // the response with 980 promised bytes unsent.
            sink.write(R"({"sessions":[{"min_a)", 20);
            return false;
        });
    };
    for (const bool hang_up_at_once : {false, true}) {
        SCOPED_TRACE(hang_up_at_once ? "closed before any byte" : "stops mid-body");
        auto with = settings();
        if (hang_up_at_once) with.sessions.host = "127.0.0.1:" + std::to_string(closer.port);
        // Opening again replaces the window, so the second round starts with empty columns and
        // talks to the closing listener for sessions.
        open(with);
        testing::internal::CaptureStderr();
        search(QStringLiteral("110001"));
        const std::string diagnostic = testing::internal::GetCapturedStderr();
        EXPECT_NE(diagnostic.find("search_vaccine_avl failed"), std::string::npos) << diagnostic;
        EXPECT_TRUE(shown.empty());
        for (const auto& text : column_texts()) EXPECT_EQ(text, "");
    }
}

TEST_F(bad_answers, a_server_sending_one_byte_a_second_meets_the_time_limit) {
    sessions_handler = [this](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("application/json",
                                              [this](size_t offset, httplib::DataSink& sink) {
                                                  // The offset counts the bytes sent so far, so the
                                                  // stream ends after 31 of them, or sooner when the
                                                  // server is stopping, and cannot hold up the end of
                                                  // the test for long.
                                                  if (service.server.stopping() || offset > 30) return false;
                                                  sink.write("{", 1);
                                                  service.stall(1s);
                                                  return true;
                                              });
    };
    auto impatient = settings();
    // Bytes keep arriving, so a limit on silence alone might not end this. The limit on the whole
    // request falls between the second byte, at about 1 s, and the third.
    impatient.sessions.total_timeout = 1500ms;
    open(impatient);
    search(QStringLiteral("110001"));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].text.find("did not answer in time"), std::string::npos);
    for (const auto& text : column_texts()) EXPECT_EQ(text, "");
}

TEST_F(bad_answers, certificates_that_do_not_hold_are_refused_and_nothing_is_listed) {
    test_support::test_authority stranger("Not in the bundle");
    struct cert_case {
        const char* what;
        test_support::key_and_cert identity;
    };
    std::vector<cert_case> cases;
    // The last two numbers bound the validity in seconds from now: -7200 to -3600 ended an hour
    // ago, and 3600 to 7200 in the next case begins in an hour.
    cases.push_back({"expired", service.authority.issue({{"localhost"}, {"127.0.0.1"}, -7200, -3600})});
    cases.push_back({"not yet valid", service.authority.issue({{"localhost"}, {"127.0.0.1"}, 3600, 7200})});
    // Signed by the same authority as the two before it and naming no IP address, so the host name
    // is what has to give it away.
    cases.push_back({"for another host name", service.authority.issue({{"sessions.example.org"}, {}})});
    cases.push_back({"self-signed", test_support::self_signed()});
    cases.push_back({"from an authority not in the bundle", stranger.issue()});
    open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::https_server impostor(c.identity);
        // The answer is a complete, listable session. Had the connection been accepted, Fake would
        // stand in the name column, so the empty column checked below means something.
        impostor.routes().Get(
            search::sessions_path, [](const httplib::Request&, httplib::Response& response) {
                response.set_content(
                    R"({"sessions":[{"min_age_limit":45,"name":"Fake","pincode":1,"vaccine":"V",)"
                    R"("available_capacity":9,"available_capacity_dose1":9,"available_capacity_dose2":0,)"
                    R"("date":"d"}]})",
                    "application/json");
            });
        impostor.start();
        auto with = settings();
        // Only the host changes. The bundle of authorities stays the fixture's own, which is what
        // these certificates are judged against.
        with.sessions.host = impostor.host();
        // A window of its own for each impostor, recording into the fixture's list. Nothing clears
        // that list between cases, so the single check after the loop covers them all.
        window::window_options options{with, inputs::resolve_IST(), [this] { return now; },
                                       [this](const net::user_message& m) { shown.push_back(m); }};
        window::main_window app_for_impostor(std::move(options));
        testing::internal::CaptureStderr();
        app_for_impostor.pincode_textbox->setText(QStringLiteral("110001"));
        QTest::mouseClick(app_for_impostor.search_vaccine_btn, Qt::LeftButton);
        const std::string diagnostic = testing::internal::GetCapturedStderr();
        EXPECT_NE(diagnostic.find("search_vaccine_avl failed"), std::string::npos) << diagnostic;
        EXPECT_EQ(app_for_impostor.result_box_cent->toPlainText(), QString());
        EXPECT_TRUE(impostor.requests().empty()) << "the request must not be sent over a refused connection";
    }
    EXPECT_TRUE(shown.empty());
}

}  // namespace
