/*
 * Takes a watch's profiles through a round together: what to ask, what changed since the last
 * answer, and how that is told on stdout, by commands and by notifications. Everything is paired
 * by index, so profile i, its member, round[i] and changes[i] belong together. plan_round gives
 * the requests, next_round takes their rows into each profile's state and returns the changes, and
 * tell passes these to tell_one, one profile after another. Between rounds, seed, let_go and
 * hear_quietly alter what is known of one place. A stop can cut the telling short, which is then
 * recorded in the handed commands.
 */
#include "watch/household.hpp"

#include "watch/alert_grouping.hpp"
#include "watch/command_queue.hpp"
#include "watch/session_lines.hpp"
#include "watch/status_report.hpp"
#include "watch/terminal_text.hpp"
#include "watch/watcher.hpp"

#include <QLocale>

#include <algorithm>
#include <optional>
#include <utility>

namespace watch {
namespace {

// The time a line shows of the answer that told it, in IST: HH:MM:SS in a text line, ISO 8601 in a JSON one.
// The changes of one answer come together, so each text is made once for them.
class line_times {
  public:
    line_times(const QTimeZone& IST, bool json) : IST_(IST), json_(json) {}
    const std::string& of(const QDateTime& answered) {
        // made_ is needed besides the comparison: a first time equal to the default last_, such as
        // an invalid one, would otherwise return the empty text_. The returned reference holds its
        // text only until a call with another time.
        if (!made_ || answered != last_) {
            const QDateTime local = answered.toTimeZone(IST_);
            text_ = (json_ ? local.toString(Qt::ISODate)
                           : QLocale::c().toString(local.time(), QStringLiteral("HH:mm:ss")))
                        .toStdString();
            last_ = answered;
            made_ = true;
        }
        return text_;
    }

  private:
    QTimeZone IST_;
    bool json_;
    bool made_ = false;
    QDateTime last_;
    std::string text_;
};

// One profile's lines of the round on stdout, its commands and its notifications; returns whether something
// opened.
bool tell_one(const std::vector<change>& changes, const watch_options& options, command_runner* commands,
              const profile_label& label, watch_world& world, std::vector<handed_commands>* handed) {
    // Finds the place's entry or appends one; null when the caller wants no record. An append can
    // move the vector's elements, so the pointer is used at once and not kept across another call.
    const auto handed_of = [handed](const place& where) -> handed_commands* {
        if (!handed) return nullptr;
        for (handed_commands& h : *handed)
            if (h.where == where) return &h;
        return &handed->emplace_back(handed_commands{where, {}, false});
    };
    // Every place with a change gets its entry before anything is written, so one whose changes
    // are all closings, which run no command, is still listed, with no spans.
    for (const change& c : changes) handed_of(c.row->where);
    bool cut = false;  // by a stop
    std::vector<const session_row*> opened;
    line_times times(world.IST, options.json);
    std::optional<status_report::held> status_off;  // while stdout is written
    status_off.emplace(*world.report);
    size_t written = 0;
    for (const change& c : changes) {
        // A round of many changes takes a while to write: a stop leaves the rest of its lines unwritten.
        if (++written % 1024 == 0 && world.stop.load(std::memory_order_relaxed)) {
            cut = true;
            break;
        }
        const bool closed = c.what == change::kind::closed;
        // The pointers borrow rows that `changes` keeps alive. After a cut, only rows reached
        // before it are here, so the notifications and the return value cover just those.
        if (!closed) opened.push_back(c.row.get());
        const char mark = c.what == change::kind::listed ? ' ' : closed ? '-' : '+';
        if (options.json)
            world.out << json_line(*c.row, change_name(c.what), label.name, times.of(c.answered_at));
        else
            world.out << text_line(*c.row, times.of(c.answered_at), mark, label.name, label.width);
        world.out << '\n';
    }
    // Flushed while the status is still held, so that the lines are out before it is let go.
    world.out << std::flush;
    status_off.reset();

    if (commands) {
        // Commands get the ISO time even when the lines on stdout are plain text.
        line_times json_times(world.IST, true);
        for (const change& c : changes) {
            // Each change is made into a job (its line, its environment) before the queue is asked: after a
            // stop, none are.
            if (world.stop.load(std::memory_order_relaxed)) {
                cut = true;
                break;
            }
            if (c.what == change::kind::closed) continue;
            // The marks around run() show what this change added to the queue. With marks 4 then
            // 5, the span is 4 to 5; the same place's next change, 5 to 6, grows it to 4 to 6. Had
            // another place queued in between, the mark before would no longer equal the span's
            // end, and a new span would begin.
            const std::uint64_t before = commands->queued_mark();
            const bool queued =
                commands->run(*c.row, change_name(c.what), label.name, json_times.of(c.answered_at));
            if (handed_commands* h = handed_of(c.row->where)) {
                // Once set, this stays set: a later change that is queued doesn't clear it.
                h->dropped = h->dropped || !queued;
                // A place's changes mostly come together: one span each, grown as they are queued.
                const std::uint64_t after = commands->queued_mark();
                // The runner is compared too, since `handed` is shared by the profiles and the
                // marks of two runners' queues are unrelated.
                if (!h->spans.empty() && h->spans.back().runner == commands && h->spans.back().to == before)
                    h->spans.back().to = after;
                else if (after > before)
                    h->spans.push_back({commands, before, after});
            }
        }
        commands->say_dropped();
    }
    // A cut marks every place among this profile's changes, even one whose lines and commands were
    // all done before the stop.
    if (cut)
        for (const change& c : changes)
            if (handed_commands* h = handed_of(c.row->where)) h->dropped = true;

    if (!world.notifications || !options.notify) return !opened.empty();
    const std::string whose = label.name.empty() ? "" : label.name + ": ";
    for (const centre_alert& alert : round_alerts(opened, world.out_is_terminal))
        world.notifications->notify(whose + alert.summary, alert.body, alert.open);
    return !opened.empty();
}

}  // namespace

std::vector<std::vector<std::string>> dates_of(const std::vector<watched_profile>& profiles,
                                               const QDateTime& utc_now, const QTimeZone& IST) {
    std::vector<std::vector<std::string>> dates;
    for (const watched_profile& p : profiles) dates.push_back(round_dates(p.options, utc_now, IST));
    return dates;
}

household::household(const std::vector<watched_profile>& profiles) : profiles_(profiles) {
    // The width must be final before the first label is made, hence two passes over the profiles.
    // It is measured as displayed, not in bytes.
    size_t width = 0;
    for (const watched_profile& p : profiles) width = std::max(width, display_width(p.name));
    for (const watched_profile& p : profiles)
        members_.push_back({watch_state(), watch_notes(p.options), 0,
                            profiles.size() > 1 ? profile_label{p.name, width} : profile_label{}});
}

// Lines are alike only if there are several, all present and equal. all_of starts at the front
// line and checks that it is set before comparing, so an empty front is never dereferenced. Two
// profiles with the same line give one unnamed line; if just one of them has a line, it is said
// under that profile's name.
void household::say_notes(const std::vector<std::optional<std::string>>& lines, status_report& report) const {
    const bool alike = lines.size() > 1 && std::all_of(lines.begin(), lines.end(), [&](const auto& line) {
                           return line && *line == *lines.front();
                       });
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i] || (alike && i > 0)) continue;
        const std::string& whose = alike ? std::string() : members_[i].label.name;
        report.say((whose.empty() ? "" : whose + ": ") + *lines[i]);
    }
}

void household::note_past_dates(const QDateTime& utc_now, const QTimeZone& IST, status_report& report) {
    std::vector<std::optional<std::string>> lines;
    // All the lines are collected before any is said, as say_notes has to compare them.
    for (member& m : members_) lines.push_back(m.notes.past_dates(utc_now, IST));
    say_notes(lines, report);
}

round_plan household::plan_round(const QDateTime& utc_now, const QTimeZone& IST) const {
    round_plan plan;
    plan.dates = dates_of(profiles_, utc_now, IST);
    // Needs at least one profile. The first one's by_day stands for all, as the whole watch's
    // options are alike in each.
    plan.requests = shared_requests(union_of_dates(profiles_, plan.dates), profiles_.front().options.by_day);
    for (const watch_request& request : plan.requests) {
        watch_state::held& h = plan.held.emplace_back();
        // Sums over the profiles: where one holds 3 rows of the request and another 2, the request
        // holds 5, even if some are the same session.
        for (const member& m : members_) {
            const watch_state::held of = m.state.held_of(request.where, request.dates);
            h.rows += of.rows;
            h.text_bytes += of.text_bytes;
        }
    }
    return plan;
}

void household::seed(const place& where, const search::sessions_answer& answer,
                     const std::vector<std::vector<std::string>>& dates) {
    for (size_t i = 0; i < members_.size(); ++i) {
        const std::vector<place>& places = profiles_[i].places;
        // A profile that doesn't watch the place is passed over, so its state gains no rows that
        // it would later report as closed.
        if (std::find(places.begin(), places.end(), where) == places.end()) continue;
        watch_request request;
        request.where = where;
        request.dates = dates[i];
        // The answer is matched against this profile's own options and dates, so each profile
        // knows only the rows it would have told itself.
        members_[i].state.seed(where, dates[i], match_answer(answer, request, profiles_[i].options).rows);
    }
}

void household::let_go(const place& where) {
    for (member& m : members_) m.state.let_go(where);
    // Without this, a place taken up again later would still have its first answer silenced.
    std::erase(quiet_, where);
}

void household::hear_quietly(const place& where) {
    // Letting go comes first: it removes the place from quiet_, so after the push it is there
    // exactly once. The other way round, it would undo the push.
    let_go(where);
    quiet_.push_back(where);
}

std::vector<std::vector<change>> household::next_round(const std::vector<profile_round>& round) {
    std::vector<std::vector<change>> changes;
    // The states take in the rows of quiet places as well; only the changes are removed below.
    // That is how the next round can compare with an answer nobody was told of.
    for (size_t i = 0; i < members_.size(); ++i)
        changes.push_back(members_[i].state.next_round(round[i].rows, round[i].dates));
    // A quiet place's first answer is known now, as a seed would have it; a failed request waits for one.
    for (size_t i = 0; i < members_.size() && !quiet_.empty(); ++i)
        for (const request_rows& request : round[i].rows)
            if (request.answered && std::find(quiet_.begin(), quiet_.end(), request.where) != quiet_.end()) {
                // Removed from every profile's changes at once, because quiet_ holds a place for
                // the whole household. With the place then erased, another profile's rows of it
                // find nothing more to do.
                for (std::vector<change>& theirs : changes)
                    std::erase_if(theirs, [&](const change& c) { return c.row->where == request.where; });
                std::erase(quiet_, request.where);
            }
    return changes;
}

void household::tell(const std::vector<std::vector<change>>& changes, watch_world& world,
                     std::vector<handed_commands>* handed) {
    bool opened = false;
    for (size_t i = 0; i < members_.size(); ++i) {
        const watched_profile& p = profiles_[i];
        // tell_one stands left of the || so that it runs for every profile; the other way round,
        // the first profile with an opening would silence those after it.
        opened = tell_one(changes[i], p.options, p.commands, members_[i].label, world, handed) || opened;
        // Counted from the changes, not from the lines written, so a cut by a stop doesn't lower
        // it. Listed sessions count as well as opened ones.
        members_[i].matches_seen +=
            size_t(std::count_if(changes[i].begin(), changes[i].end(),
                                 [](const change& c) { return c.what != change::kind::closed; }));
    }
    // One bell a round, on a terminal, when something opened for anyone.
    if (opened && world.out_is_terminal && !profiles_.front().options.json) world.out << '\a';
    // tell_one has flushed its lines already; this one sends the bell.
    world.out << std::flush;
}

void household::note_unheld_vaccines(const std::vector<profile_round>& round, status_report& report) {
    std::vector<std::optional<std::string>> lines;
    for (size_t i = 0; i < members_.size(); ++i)
        lines.push_back(members_[i].notes.unheld_vaccines(round[i].rows));
    say_notes(lines, report);
}

size_t household::open_count() const {
    size_t open = 0;  // for each profile, what matches it now
    for (const member& m : members_) open += m.state.open_count();
    return open;
}

bool household::any_matching() const {
    return std::any_of(members_.begin(), members_.end(),
                       [](const member& m) { return m.state.any_matching(); });
}

// Runners are waited for one after another, and a profile without commands has a null one.
void household::wait_for_commands(const std::atomic<bool>& stop) const {
    for (const watched_profile& p : profiles_)
        if (p.commands) p.commands->wait(stop);
}

// Can be const because the runners are reached through the profiles' pointers and belong to the
// caller.
void household::stop_commands() const {
    for (const watched_profile& p : profiles_)
        if (p.commands) p.commands->stop();
}

// The names come from profiles_, printable, since a single profile's label is empty. The list is
// built in any case and added only for several: counts 0 and 1 for a and b give "1 match (a 0, b
// 1)", while one profile with 1 gives "1 match".
std::string household::matches_text() const {
    size_t matches_seen = 0;
    std::string each;
    for (size_t i = 0; i < members_.size(); ++i) {
        matches_seen += members_[i].matches_seen;
        each += (i == 0 ? " (" : ", ") + printable(profiles_[i].name) + " " +
                std::to_string(members_[i].matches_seen);
    }
    return std::to_string(matches_seen) + (matches_seen == 1 ? " match" : " matches") +
           (members_.size() > 1 ? each + ")" : "");
}

}  // namespace watch
