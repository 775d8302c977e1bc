// Where a search's time goes, per number of sessions, each part beside its floor: decoding beside
// simdjson's bare parse, writing the columns beside a plain insertion, and whole searches through the real
// window (offscreen), first and again, beside a bare fetch of the same answer from the same server.
#include "net/https_get.hpp"
#include "search/answer_decoding.hpp"
#include "search/search_action.hpp"
#include "search/session_cells.hpp"
#include "search/sessions_request.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/loopback_only.hpp"
#include "tests/support/standin_routes.hpp"
#include "tests/support/temp_dir.hpp"
#include "window/main_window.hpp"

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QTest>

#include <map>

namespace {

using ordered = nlohmann::ordered_json;

const std::map<std::string, ordered>& samples() {
    static const auto loaded =
        standin::load_samples(std::filesystem::path(JABTRACK_SOURCE_DIR) / "standin/samples");
    return loaded;
}

std::string pincode_for(int64_t sessions) {
    std::string digits = std::to_string(sessions);
    return "9" + std::string(5 - digits.size(), '0') + digits;
}

// An answer of `sessions` sessions as the stand-in would send it.
const std::string& body_of(int64_t sessions) {
    static std::map<int64_t, std::string> bodies;
    auto& body = bodies[sessions];
    if (body.empty()) {
        ordered answer =
            *standin::answer_for(samples(), pincode_for(std::min<int64_t>(sessions, 99999)), "18-12-2026");
        auto& list = answer["sessions"];
        for (size_t i = 0; list.size() < size_t(sessions); ++i) list.push_back(list[i]);
        body = answer.dump();
    }
    return body;
}

void per_session(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["bytes"] = double(body_of(state.range(0)).size());
}

// The floor of decoding: simdjson's bare parse of the same body, and a look at the eight members of every
// session, keeping nothing. One parser for all runs, as simdjson is meant to be used.
void BM_parse_floor(benchmark::State& state) {
    const std::string& body = body_of(state.range(0));
    const simdjson::padded_string padded(body);
    simdjson::dom::parser parser;
    for (auto _ : state) {
        const simdjson::dom::element root = parser.parse(padded).value();
        const simdjson::dom::array sessions = root["sessions"].get_array().value();
        size_t seen = 0;
        for (const simdjson::dom::element session : sessions) {
            const simdjson::dom::object fields = session.get_object().value();
            for (const simdjson::dom::key_value_pair field : fields)
                for (const auto& member : search::session_members)
                    if (field.key == member.name) {
                        benchmark::DoNotOptimize(field.value);
                        ++seen;
                    }
        }
        if (seen != size_t(state.range(0)) * 8) state.SkipWithError("a member was not seen");
    }
    per_session(state);
}

// The program's decoding: the typed sessions of the same body.
void BM_decode(benchmark::State& state) {
    const std::string& body = body_of(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(search::decode_answer(body));
    per_session(state);
}

// From typed sessions to the seven column texts.
void BM_list(benchmark::State& state) {
    const auto answer = search::decode_answer(body_of(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(search::list_sessions(answer));
    per_session(state);
}

// One local stand-in and one window for all the window benchmarks.
struct bench_world {
    test_support::temp_dir scratch;
    test_support::test_authority authority;
    test_support::https_server server{authority.issue()};
    net::service_endpoint service;
    std::unique_ptr<window::main_window> app;

    bench_world() {
        test_support::add_standin_routes(server.routes(), samples());
        server.start();
        authority.write_certificate(scratch.path("ca.pem"));
        service.host = server.host();
        service.ca_bundle = scratch.path("ca.pem");
        app = std::make_unique<window::main_window>(
            window::window_options{{service, service},
                                   inputs::resolve_IST(),
                                   [] { return QDateTime::currentDateTimeUtc(); },
                                   [](const net::user_message&) {}});
        app->show();
        if (!QTest::qWaitForWindowExposed(app.get())) throw std::runtime_error("the window never showed");
    }

    std::array<QPlainTextEdit*, 7> columns() const {
        return {app->result_box_avl, app->result_box_cent, app->result_box_age,  app->result_box_vacc,
                app->result_box_D1,  app->result_box_D2,   app->result_box_D1_D2};
    }

    // The window shares its kept connection with `service`: dropping it makes the next search connect anew.
    void drop_connection() { service.kept->handle.reset(); }
};

std::unique_ptr<bench_world> the_world;  // ended before the QApplication is

bench_world& world() {
    if (!the_world) the_world = std::make_unique<bench_world>();
    return *the_world;
}

// The floor of writing the columns: the same seven texts put into seven fresh QPlainTextEdits, shown, with
// the columns' fonts and sizes, and nothing else.
void BM_insert_floor(benchmark::State& state) {
    auto& w = world();
    const auto listed = search::list_sessions(search::decode_answer(body_of(state.range(0))));
    std::array<QString, 7> texts;
    for (size_t i = 0; i < 7; ++i) texts[i] = QString::fromStdString(listed.columns[i]);
    for (auto _ : state) {
        state.PauseTiming();
        auto parent = std::make_unique<QWidget>();
        parent->resize(w.app->size());
        std::array<QPlainTextEdit*, 7> boxes;
        for (size_t i = 0; i < 7; ++i) {
            boxes[i] = new QPlainTextEdit(parent.get());
            boxes[i]->setFont(w.columns()[i]->font());
            boxes[i]->setGeometry(w.columns()[i]->geometry());
        }
        parent->show();
        state.ResumeTiming();
        for (size_t i = 0; i < 7; ++i) boxes[i]->setPlainText(texts[i]);
        state.PauseTiming();
        parent.reset();
        state.ResumeTiming();
    }
    per_session(state);
}

// The program's writing of the seven columns, each emptied first as a search empties them.
void BM_write_columns(benchmark::State& state) {
    auto& w = world();
    const auto listed = search::list_sessions(search::decode_answer(body_of(state.range(0))));
    search::search_widgets widgets;
    widgets.result_boxes = w.columns();
    for (auto _ : state) {
        search::clear_result_box(widgets);
        search::append_to_result_boxes(widgets, listed.columns);
    }
    per_session(state);
}

void start_searching(bench_world& w, int64_t sessions) {
    w.app->pincode_textbox->setText(QString::fromStdString(pincode_for(sessions)));
    w.app->date_textbox->setText(QStringLiteral("18-12-2026"));
    QTest::mouseClick(w.app->search_vaccine_btn, Qt::LeftButton);  // the stand-in makes each answer once
}

void check_listed(bench_world& w, benchmark::State& state) {
    if (w.app->result_box_avl->document()->blockCount() != state.range(0) + 1)
        state.SkipWithError("not listed");
    per_session(state);
}

// From the click on the search button to the columns filled, on a window whose connection is new: a TLS
// handshake and all, as a first search makes it.
void BM_search_click(benchmark::State& state) {
    auto& w = world();
    start_searching(w, state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        w.drop_connection();
        state.ResumeTiming();
        QTest::mouseClick(w.app->search_vaccine_btn, Qt::LeftButton);
    }
    check_listed(w, state);
}

// The next search on the same window, over the connection the last one kept.
void BM_search_again(benchmark::State& state) {
    auto& w = world();
    start_searching(w, state.range(0));
    for (auto _ : state) QTest::mouseClick(w.app->search_vaccine_btn, Qt::LeftButton);
    check_listed(w, state);
}

// The floor of a search: the same request to the same server with the same client over the kept
// connection, and nothing done with the answer.
void BM_fetch_floor(benchmark::State& state) {
    auto& w = world();
    const std::string link =
        search::sessions_request_link(w.service.host, pincode_for(state.range(0)), "18-12-2026");
    const std::vector<std::string> header{std::string("User-Agent: ") + search::sessions_user_agent};
    net::https_get(link, header, w.service);
    for (auto _ : state) benchmark::DoNotOptimize(net::https_get(link, header, w.service));
    per_session(state);
}

BENCHMARK(BM_parse_floor)->Arg(20)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode)->Arg(20)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_list)->Arg(20)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_insert_floor)->Arg(20)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_write_columns)->Arg(20)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fetch_floor)->Arg(20)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_search_click)->Arg(20)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_search_again)->Arg(20)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    test_support::keep_requests_on_loopback();
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    the_world.reset();
    return 0;
}
