#include "watch/history_rounds.hpp"

#include "history/copy.hpp"
#include "history/plot.hpp"
#include "history/report.hpp"
#include "net/https_get.hpp"
#include "search/session_cells.hpp"
#include "watch/watcher.hpp"

#include <QString>

#include <algorithm>
#include <map>

namespace watch {
namespace {

using namespace std::chrono_literals;

constexpr const char* history_variable = "JABTRACK_HISTORY";

// How many sessions go between looks at the stop: a millisecond of copying, at most.
constexpr size_t stop_check_every = 1024;

// A member as the history keeps a text: a number with its digits, a text on one line; nothing otherwise.
std::string text_of(const search::member_value& value) {
    return value.kind == search::value_kind::number || value.kind == search::value_kind::text
               ? search::one_line(value.text)
               : std::string();
}

// A member as a number: a number, or a text that is one written out; none otherwise.
std::optional<double> number_of(const search::member_value& value) {
    if (value.kind == search::value_kind::number) return value.number;
    if (value.kind == search::value_kind::text) {
        bool ok = false;
        const double number = QString::fromStdString(value.text).trimmed().toDouble(&ok);
        if (ok) return number;
    }
    return std::nullopt;
}

history::place place_of(const place& where) {
    return {where.district ? history::place_kind::district : history::place_kind::pincode, where.id};
}

}  // namespace

const char* request_kind(const watch_request& request) {
    if (request.where.district) return request.calendar ? "calendarByDistrict" : "findByDistrict";
    return request.calendar ? "calendarByPin" : "findByPin";
}

history::request_record history_request(const watch_request& request, const fetch_outcome& outcome,
                                        const std::vector<shared_row>& rows, const request_timing& timing,
                                        const std::atomic<bool>* stop) {
    history::request_record record;
    record.started = timing.started;
    record.where = place_of(request.where);
    record.dates = request.dates;
    record.request = request_kind(request);
    record.answered = outcome.answered;
    record.failure = outcome.answered ? std::string() : outcome.failure;
    record.milliseconds = timing.milliseconds;
    if (!outcome.answered) return record;

    // Sessions without an id that are alike in all the watcher's key holds are told apart by their order:
    // the history counts one listed twice in an answer once, and these are not the same session.
    std::map<std::string, int> alike;
    record.sessions.reserve(rows.size());
    size_t made = 0;
    for (const shared_row& shared : rows) {
        // A large answer's sessions take a while to copy: a stop is not kept waiting for them.
        if (stop && ++made % stop_check_every == 0 && stop->load(std::memory_order_relaxed))
            throw net::cancelled_error("the request was stopped");
        const session_row& row = *shared;
        const search::session& s = outcome.answer.sessions.at(row.index);
        const search::session_extras* extras =
            row.index < outcome.answer.extras.size() ? &outcome.answer.extras[row.index] : nullptr;
        history::listed_session& listed = record.sessions.emplace_back();
        listed.session_id = row.session_id;
        if (row.session_id.empty()) {
            const int earlier = alike[row.key]++;
            listed.key = earlier == 0 ? row.key : row.key + '\n' + std::to_string(earlier + 1);
        }
        listed.centre = row.centre;
        listed.pincode = row.pincode;
        listed.date = row.date;
        listed.vaccine = row.vaccine;
        listed.fee_type = row.fee_type;
        if (request.where.district) listed.district = request.where.id;
        listed.min_age = number_of(s.min_age_limit);
        if (extras) {
            listed.centre_id = text_of(extras->center_id);
            listed.max_age = number_of(extras->max_age_limit);
        }
        listed.dose1 = number_of(s.available_capacity_dose1).value_or(0);
        listed.dose2 = number_of(s.available_capacity_dose2).value_or(0);
        listed.total = number_of(s.available_capacity).value_or(0);
    }
    return record;
}

history_setting history_setting_of(const watch_options& options, const net::lookup_fn& environment) {
    if (const auto value = environment(history_variable))
        return {QString::fromStdString(*value), history_variable, history::setting_origin::environment};
    if (!options.history.empty())
        return {QString::fromStdString(options.history),
                "history in the [watch] section of " + net::settings_file_path(),
                history::setting_origin::settings_file};
    return {};
}

history::location history_location_of(const history_setting& setting) {
    history::location where = history::history_location(setting.value, setting.origin);
    if (where.is == history::location::kind::refused) where.shown += " (" + setting.source + ")";
    return where;
}

std::chrono::minutes watched_gap(const watch_options& options, size_t requests_a_round) {
    const std::chrono::seconds round = std::max<std::chrono::seconds>(
        std::chrono::seconds(options.every_seconds), request_spacing * std::int64_t(requests_a_round));
    return std::max<std::chrono::minutes>(20min, std::chrono::ceil<std::chrono::minutes>(2 * round));
}

watch_history::watch_history(const watch_options& options, size_t requests_a_round, stderr_lines& lines,
                             const net::lookup_fn& environment, const std::atomic<bool>* stop,
                             decltype(history::store_options::written_whole) written_whole)
    : said_(lines) {
    const history::location where = history_location_of(history_setting_of(options, environment));
    if (where.is != history::location::kind::file && where.is != history::location::kind::server) return;
    history::store_options store_options;
    store_options.keep_days = options.history_days;
    store_options.watched_gap = watched_gap(options, requests_a_round);
    store_options.line_prefix.clear();  // the watcher's lines have their own
    store_options.stop = stop;
    // A group's member says once that the server is lost, and once that it answers, for both its links.
    store_options.server_loss_said_elsewhere = bool(written_whole);
    store_options.written_whole = std::move(written_whole);
    store_options.one_round = options.once;
    // A round's write is given up by the time the next round is due: a slow history holds up no round.
    store_options.busy_timeout = std::min<std::chrono::milliseconds>(
        store_options.busy_timeout, std::chrono::seconds(std::max(1, options.every_seconds)));
    store_options.connect_beside = true;  // the first round's requests go out while it connects
    store_ = history::store::open(where, err_, store_options);
}

int watch_history::said_lines::overflow(int c) {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    if (c != '\n') {
        line_ += char(c);
    } else {
        lines_.say(line_);
        line_.clear();
    }
    return c;
}

int report_history(const watch_options& options, std::ostream& out, std::ostream& err, const QDateTime& now) {
    const history_setting setting = history_setting_of(options);
    const history::location where = history_location_of(setting);
    if (where.is == history::location::kind::refused) {
        err << "jabtrack-watch: history " << where.shown << '\n';
        return 2;
    }
    if (where.is == history::location::kind::off) {
        err << "jabtrack-watch: the history is off (" << setting.source
            << "), so there is nothing to report\n";
        return 2;
    }
    history::report_options report_options;
    for (const std::string& pincode : options.pincodes)
        report_options.places.push_back({history::place_kind::pincode, pincode});
    for (const std::string& district : options.district_ids)
        report_options.places.push_back({history::place_kind::district, district});
    report_options.since_days = options.since_days;
    report_options.now = now;
    const history::report report = history::read_report(where, report_options);
    if (!report.ok) {
        err << "jabtrack-watch: " << report.failure << '\n';
        return 2;
    }
    out << (options.json ? history::report_json_lines(report) : history::report_text(report)) << std::flush;
    // A place asked for that was never recorded is most likely mistyped: say so, rather than "not watched".
    for (const history::place& missing : report.missing)
        err << "jabtrack-watch: no history of "
            << (missing.kind == history::place_kind::district ? "district " : "") << missing.id << '\n';
    std::string failure;
    if (!options.plot.empty() && !history::plot(report, QString::fromStdString(options.plot), failure)) {
        err << "jabtrack-watch: " << failure << '\n';
        return 2;
    }
    return report.missing.empty() ? 0 : 2;
}

int copy_history(const watch_options& options, std::ostream& out, std::ostream& err,
                 const std::atomic<bool>* stop) {
    history::location ends[2];
    const std::string* given[2] = {&options.copy_from, &options.copy_to};
    for (int i = 0; i < 2; ++i) {
        // An empty value would name the default file, which the copy names no less plainly in full.
        if (QString::fromStdString(*given[i]).trimmed().isEmpty()) {
            err << "jabtrack-watch: --history-copy takes FROM and TO as the history setting does: a path or "
                   "a "
                   "postgresql:// URI, not an empty text\n";
            return 2;
        }
        ends[i] = history::history_location(QString::fromStdString(*given[i]),
                                            history::setting_origin::command_line);
        if (ends[i].is == history::location::kind::refused) {
            err << "jabtrack-watch: history " << ends[i].shown << '\n';
            return 2;
        }
    }
    history::copy_options copy_options;
    copy_options.append = options.append;
    copy_options.stop = stop;
    const history::copy_result copied = history::copy_history(ends[0], ends[1], copy_options);
    switch (copied.is) {
        case history::copy_result::outcome::copied:
            out << copied.line << '\n' << std::flush;
            return 0;
        case history::copy_result::outcome::refused:
            err << "jabtrack-watch: " << copied.line << '\n';
            return 2;
        default:
            err << "jabtrack-watch: " << copied.line << '\n';
            return 3;
    }
}

}  // namespace watch
