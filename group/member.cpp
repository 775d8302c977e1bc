#include "group/member.hpp"
#include "history/plain_text.hpp"
#include "text/display_width.hpp"

#include <QCryptographicHash>
#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QTimeZone>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

namespace group {
namespace {

using namespace std::chrono_literals;
using history::row_values;
using history::server_fault;

// How long a connect, and each of the group's statements, may take: they are small, and a round waits
// for them.
constexpr std::chrono::seconds connect_wait{5};
constexpr std::chrono::milliseconds statement_wait{2000};

// The group's tables, beside the history's in the schema jabtrack. A member's liveness and the places it
// holds are read from its heartbeat and the leases, never kept twice.
constexpr const char* group_tables[] = {
    "CREATE TABLE IF NOT EXISTS jabtrack.group_version (number integer NOT NULL)",
    "INSERT INTO jabtrack.group_version (number) SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM "
    "jabtrack.group_version)",
    // Each member: its watch's digest, when it started, and its heartbeat, refreshed as each round starts.
    // It is alive while its heartbeat is younger than its lease.
    "CREATE TABLE IF NOT EXISTS jabtrack.group_members (grp text NOT NULL, member text NOT NULL,"
    " digest text NOT NULL, started timestamptz NOT NULL, heartbeat timestamptz NOT NULL,"
    " lease_ms bigint NOT NULL, can_ask integer NOT NULL, PRIMARY KEY (grp, member))",
    // Each place of the group's watch: who holds it until when, when it was last claimed to be asked, and
    // the history's latest request whose openings of it are told (NULL: the group's watch has not told it
    // yet). Requests are numbered by the server as they are written: the members' clocks may disagree.
    "CREATE TABLE IF NOT EXISTS jabtrack.group_places (grp text NOT NULL, kind text NOT NULL, id text NOT "
    "NULL,"
    " holder text, lease_until timestamptz, asked timestamptz, told_through bigint,"
    " PRIMARY KEY (grp, kind, id))",
    // Version 1 marked by the time of the openings, by each member's clock: its marks can't be read as
    // requests, and the next holder lists its places afresh instead.
    "UPDATE jabtrack.group_places SET told_through = NULL WHERE (SELECT max(number) FROM"
    " jabtrack.group_version) < 2",
    "UPDATE jabtrack.group_version SET number = 2 WHERE number < 2",
};

// Each member's row holds a random token of its process, so that a second process under a live member's
// name is told apart from it and touches neither its row nor its leases. Added to tables of before it.
constexpr const char* token_column =
    "SELECT count(*) FROM information_schema.columns WHERE table_schema = 'jabtrack' AND"
    " table_name = 'group_members' AND column_name = 'token'";
constexpr const char* add_token_column =
    "ALTER TABLE jabtrack.group_members ADD COLUMN token text NOT NULL DEFAULT ''";

// Whether the lease of group_places row `g` is this process's: its holder's row bears this token.
constexpr const char* own_lease =
    "EXISTS (SELECT 1 FROM group_members m WHERE m.grp = g.grp AND m.member = g.holder AND m.token = ?)";

// The group's own lock, one for each group, held by a join for its transaction: members starting together
// see each other's watch.
constexpr const char* group_lock = "SELECT pg_advisory_xact_lock(hashtextextended(?, 7303725646174621002))";

const char* alive_condition = "heartbeat + lease_ms * interval '1 millisecond' > now()";

// A part of the watch that is one of its filters: "filter --age".
constexpr const char* filter_part = "filter ";

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

// "pincode/110001": how a statement is told a place, in a list of them split by the server.
std::string place_text(const history::place& where) {
    return std::string(history::kind_name(where.kind)) + '/' + where.id;
}

QString places_list(const std::vector<history::place>& places) {
    std::string list;
    for (const history::place& where : places) list += (list.empty() ? "" : ",") + place_text(where);
    return text(list);
}

history::place place_of(const QVariant& kind, const QVariant& id) {
    return {kind.toString() == QLatin1String("district") ? history::place_kind::district
                                                         : history::place_kind::pincode,
            id.toString().toStdString()};
}

std::string place_name(const history::place& where) {
    return where.kind == history::place_kind::district ? "district " + where.id : where.id;
}

std::string counted(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + ' ' + (n == 1 ? one : many);
}

// The parts of a digest, by name.
std::map<std::string, std::string> parts_of(const std::string& digest) {
    std::map<std::string, std::string> parts;
    for (const QString& part : text(digest).split(u';', Qt::SkipEmptyParts)) {
        const qsizetype equals = part.indexOf(u'=');
        parts[part.left(equals).toStdString()] = part.mid(equals + 1).toStdString();
    }
    return parts;
}

// Each member's fair share of `places`, by what each can ask a round: as even as their budgets allow, what
// those that can ask less leave going to the others; rounded down, and the few places left over are
// anyone's with room.
std::vector<std::size_t> fair_shares(const std::vector<std::size_t>& can_ask, std::size_t places) {
    std::vector<std::size_t> order(can_ask.size()), shares(can_ask.size(), 0);
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return can_ask[a] < can_ask[b]; });
    std::size_t left = places, members = can_ask.size();
    for (size_t i = 0; i < order.size(); ++i) {
        if (can_ask[order[i]] * members > left) {
            for (size_t j = i; j < order.size(); ++j) shares[order[j]] = left / members;
            break;
        }
        shares[order[i]] = can_ask[order[i]];
        left -= can_ask[order[i]];
        --members;
    }
    return shares;
}

}  // namespace

std::string quoted(const std::string& name) {
    return '"' + text::cut_with_mark(history::detail::printable(name), 80) + '"';
}

std::string digest_of(const std::vector<std::pair<std::string, std::string>>& watch) {
    std::string digest;
    for (const auto& [name, value] : watch) {
        const QByteArray hash =
            QCryptographicHash::hash(QByteArray::fromStdString(value), QCryptographicHash::Sha256)
                .toHex()
                .left(16);
        digest += (digest.empty() ? "" : ";") + name + '=' + hash.toStdString();
    }
    return digest;
}

struct member::impl {
    history::server_address server;
    std::string shown;  // the database, without its password
    member_settings settings;
    std::string digest;
    std::vector<history::place> places;
    const std::atomic<bool>* stop = nullptr;
    std::function<void(const std::string&)> say;
    std::unique_ptr<history::server_link> link;
    std::chrono::milliseconds lease{};
    std::vector<history::place> last_asked;
    // What the last claim gave, and until when it is surely ours on this machine's clock: from before the
    // claim was sent, so never later than the server's lease.
    std::vector<history::place> held;
    std::chrono::steady_clock::time_point held_until{};
    bool lost = false;
    // This process's, in its member's row: a name alive with another token is another process's.
    std::string token = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    // Its name was taken by a process started once its lease had run out (it was paused): it holds
    // nothing while that one is alive.
    bool ousted = false;
    bool lost_before_stop = false;    // lost, and not by the stop cutting what ran
    std::vector<told_change> untold;  // set back as it leaves

    std::string named() const { return "group " + quoted(settings.group); }
    std::vector<QVariant> who() const { return {text(settings.group), text(settings.member)}; }
    // Whether this member's name is alive in the group with another process's token.
    bool name_taken() {
        return !link->rows(QStringLiteral(
                               "SELECT 1 FROM group_members WHERE grp = ? AND member = ? AND token <> ?"
                               " AND %1")
                               .arg(QLatin1String(alive_condition)),
                           {text(settings.group), text(settings.member), text(token)})
                    .empty();
    }
    void oust() {
        if (!ousted)
            say(named() + ": member " + quoted(settings.member) +
                " is alive in a process started since this one's lease ran out; this one asks nothing while"
                " that one is alive");
        ousted = true;
    }

    void connect() {
        link = std::make_unique<history::server_link>(server, connect_wait, statement_wait, stop);
    }
    void join(bool at_start);
    void lose(const server_fault& fault) {
        if (link) link->roll_back();
        link.reset();
        if (!lost && !(stop && stop->load()))
            say(named() + ": the database " + shown + " can't be reached (" + fault.what() +
                (ousted ? "); this member, whose name another process holds, still asks nothing"
                        : "); this member asks the places it holds until their leases end, then every place "
                          "alone"));
        if (!(stop && stop->load())) lost_before_stop = true;
        lost = true;
    }
    // Whether the database answers: once lost, asked again at each round, by a connect that the rounds
    // don't wait for (a server frozen takes it and answers nothing).
    bool reachable() {
        if (!lost) return true;
        if (stop && stop->load()) return false;
        try {
            if (!link)
                link = std::make_unique<history::server_link>(server, connect_wait, statement_wait, stop,
                                                              history::server_link::beside);
            if (!link->open(std::chrono::steady_clock::now())) return false;
            join(false);
        } catch (const server_fault&) {
            link.reset();
            return false;
        }
        lost = lost_before_stop = false;
        // Still ousted, it has said so, and asks nothing.
        if (!ousted)
            say(named() + ": the database answers again; this member takes its share of the places again");
        return true;
    }
};

void member::impl::join(bool at_start) {
    link->begin();
    try {
        link->run(QLatin1String(group_lock), {text(settings.group)});
        if (link->rows(QStringLiteral("SELECT to_regnamespace('jabtrack') IS NULL")).at(0).at(0).toBool())
            link->run(QStringLiteral("CREATE SCHEMA IF NOT EXISTS jabtrack"));
        for (const char* statement : group_tables) link->run(QLatin1String(statement));
        if (link->rows(QLatin1String(token_column)).at(0).at(0).toLongLong() == 0)
            link->run(QLatin1String(add_token_column));
        if (name_taken()) {
            if (at_start)
                throw refused(
                    named() + ": member " + quoted(settings.member) +
                    " is already alive in another process; give this one another name (--member), or"
                    " start it once that one has ended");
            oust();
            link->commit();
            return;
        }
        const std::vector<row_values> alive =
            link->rows(QStringLiteral("SELECT member, digest FROM group_members WHERE grp = ? AND member <> ?"
                                      " AND %1 ORDER BY member")
                           .arg(QLatin1String(alive_condition)),
                       who());
        if (at_start)
            for (const row_values& other : alive) {
                if (other.at(1).toString().toStdString() == digest) continue;
                const std::map<std::string, std::string> theirs =
                                                             parts_of(other.at(1).toString().toStdString()),
                                                         ours = parts_of(digest);
                // The parts that differ, the filters ("filter --age") named together.
                std::vector<std::string> differs, filters;
                for (const auto& [name, value] : settings.watch) {
                    const auto their = theirs.find(name);
                    if (their == theirs.end() || their->second == ours.at(name)) continue;
                    if (name.rfind(filter_part, 0) == 0) {
                        if (filters.empty()) differs.emplace_back();
                        filters.push_back(name.substr(std::strlen(filter_part)));
                    } else {
                        differs.push_back(name);
                    }
                }
                for (std::string& part : differs)
                    if (part.empty())
                        for (size_t i = 0; i < filters.size(); ++i)
                            part +=
                                (i == 0 ? filters.size() == 1 ? "filter " : "filters " : ", ") + filters[i];
                // A member that has other parts altogether (another version) differs in its settings.
                if (differs.empty()) differs.push_back("settings");
                std::string named_parts;
                for (size_t i = 0; i < differs.size(); ++i)
                    named_parts += (i == 0 ? "" : i + 1 == differs.size() ? " and " : ", ") + differs[i];
                // "--every" and "filter --age" are one thing each; "places" and "filters ..." several.
                const bool one =
                    differs.size() == 1 && (differs[0] == "--every" || differs[0].rfind("filter ", 0) == 0);
                throw refused(named() + " runs another watch: this member's " + named_parts +
                              (one ? " differs from that" : " differ from those") + " of member " +
                              quoted(other.at(0).toString().toStdString()) +
                              ", alive; start it with the group's settings");
            }
        // No member alive at its start: this one sets the group's watch anew, and what the group told before
        // is behind it. One that finds the database again after a fault carries on the group's watch.
        if (alive.empty() && at_start) {
            link->run(QStringLiteral("DELETE FROM group_places WHERE grp = ?"), {text(settings.group)});
            link->run(QStringLiteral("DELETE FROM group_members WHERE grp = ?"), {text(settings.group)});
        }
        link->run(QStringLiteral("INSERT INTO group_places (grp, kind, id) SELECT ?, split_part(p, '/', 1),"
                                 " split_part(p, '/', 2) FROM unnest(string_to_array(?, ',')) p"
                                 " ON CONFLICT DO NOTHING"),
                  {text(settings.group), places_list(places)});
        link->run(QStringLiteral(
                      "INSERT INTO group_members (grp, member, digest, started, heartbeat, lease_ms,"
                      " can_ask, token) VALUES (?, ?, ?, now(), now(), ?, ?, ?) ON CONFLICT (grp, member) DO"
                      " UPDATE SET digest = excluded.digest, started = excluded.started, heartbeat ="
                      " excluded.heartbeat, lease_ms = excluded.lease_ms, can_ask = excluded.can_ask,"
                      " token = excluded.token"),
                  {text(settings.group), text(settings.member), text(digest), qlonglong(lease.count()),
                   qlonglong(settings.can_ask), text(token)});
        ousted = false;
        link->commit();
    } catch (...) {
        link->roll_back();
        throw;
    }
}

member::member(const history::server_address& server, const std::string& shown, member_settings settings,
               std::vector<history::place> places, const std::atomic<bool>* stop,
               std::function<void(const std::string&)> say)
    : d_(std::make_unique<impl>()) {
    d_->server = server;
    d_->shown = shown;
    d_->settings = std::move(settings);
    d_->digest = digest_of(d_->settings.watch);
    d_->places = std::move(places);
    d_->stop = stop;
    d_->say = std::move(say);
    d_->lease = 2 * std::chrono::duration_cast<std::chrono::milliseconds>(d_->settings.every);
    d_->connect();
    d_->join(true);
    const std::vector<row_values> alive = d_->link->rows(
        QStringLiteral("SELECT count(*), coalesce(sum(can_ask), 0) FROM group_members WHERE grp = ?"
                       " AND %1")
            .arg(QLatin1String(alive_condition)),
        {text(d_->settings.group)});
    alive_ = std::max<std::size_t>(1, alive.at(0).at(0).toULongLong());
    can_ask_together_ = alive.at(0).at(1).toULongLong();
}

member::~member() = default;

const member_settings& member::settings() const {
    return d_->settings;
}

void member::set_can_ask(std::size_t places) {
    d_->settings.can_ask = std::max<std::size_t>(1, places);
}

claimed member::claim(const std::vector<history::place>& planned,
                      std::chrono::steady_clock::duration last_round) {
    impl& d = *d_;
    d.lease = std::max(2 * std::chrono::duration_cast<std::chrono::milliseconds>(d.settings.every),
                       std::chrono::ceil<std::chrono::milliseconds>(last_round));
    const auto sent = std::chrono::steady_clock::now();
    std::set<std::pair<int, std::string>> mine;
    bool answered = false;
    if (d.reachable()) {
        try {
            d.link->begin();
            const std::vector<QVariant> who = d.who();
            const qlonglong lease_ms = d.lease.count();
            if (d.link
                    ->rows(
                        QStringLiteral("UPDATE group_members SET heartbeat = now(), lease_ms = ?, can_ask = ?"
                                       " WHERE grp = ? AND member = ? AND token = ? RETURNING 1"),
                        {lease_ms, qlonglong(d.settings.can_ask), who[0], who[1], text(d.token)})
                    .empty()) {
                // Taken for gone, and the group set anew without it: it joins again, unless its name is
                // alive in a process started meanwhile. The row, locked from here, is this process's.
                const bool rejoined =
                    !d.link
                         ->rows(QStringLiteral(
                                    "INSERT INTO group_members AS m (grp, member, digest, started, heartbeat,"
                                    " lease_ms, can_ask, token) VALUES (?, ?, ?, now(), now(), ?, ?, ?)"
                                    " ON CONFLICT (grp, member) DO UPDATE SET digest = excluded.digest, "
                                    "started ="
                                    " excluded.started, heartbeat = excluded.heartbeat, lease_ms ="
                                    " excluded.lease_ms, can_ask = excluded.can_ask, token = excluded.token"
                                    " WHERE m.heartbeat + m.lease_ms * interval '1 millisecond' <= now()"
                                    " RETURNING 1"),
                                {who[0], who[1], text(d.digest), lease_ms, qlonglong(d.settings.can_ask),
                                 text(d.token)})
                         .empty();
                if (!rejoined) {
                    d.link->commit();
                    d.oust();
                    d.held.clear();
                    d.held_until = sent;
                    d.last_asked.clear();
                    return {};
                }
            }
            d.ousted = false;
            // Each member alive, what it can ask a round and how many places it holds now.
            const std::vector<row_values> members = d.link->rows(
                QStringLiteral("SELECT m.member, m.can_ask, count(p.id) FROM group_members m"
                               " LEFT JOIN group_places p ON p.grp = m.grp AND p.holder = m.member AND"
                               " p.lease_until > now() WHERE m.grp = ? AND m.%1 GROUP BY m.member, m.can_ask"
                               " ORDER BY m.member")
                    .arg(QLatin1String(alive_condition)),
                {who[0]});
            const std::size_t total =
                d.link->rows(QStringLiteral("SELECT count(*) FROM group_places WHERE grp = ?"), {who[0]})
                    .at(0)
                    .at(0)
                    .toULongLong();
            alive_ = std::max<std::size_t>(1, members.size());
            std::vector<std::size_t> can_ask;
            for (const row_values& m : members) can_ask.push_back(m.at(1).toULongLong());
            const std::size_t can_ask_together =
                std::accumulate(can_ask.begin(), can_ask.end(), std::size_t(0));
            const std::vector<std::size_t> fair = fair_shares(can_ask, total);
            // Each member asks what it can, so that no place waits while one has budget to spare; only while
            // another holds less than its fair share does a member keep to its own, and give up the rest.
            std::size_t share = d.settings.can_ask, fair_mine = share;
            bool another_short = false;
            for (size_t m = 0; m < members.size(); ++m) {
                if (members[m].at(0).toString() == who[1].toString())
                    fair_mine = fair[m];
                else if (members[m].at(2).toULongLong() < fair[m])
                    another_short = true;
            }
            if (another_short) share = std::min(share, fair_mine);
            // When the members together can't ask every place a round, the places go round, those asked
            // longest ago first: those of one claim stamped a microsecond apart in the order taken, so that
            // the next claims go on from there rather than start again at the same place.
            const bool keep_held = can_ask_together >= total;
            for (const row_values& row : d.link->rows(
                     QStringLiteral(
                         "WITH chosen AS (SELECT kind, id, CASE WHEN ? = 1 AND holder = ? THEN 0 ELSE 1 END"
                         " AS kept, asked FROM group_places WHERE grp = ?"
                         " AND (holder = ? OR holder IS NULL OR lease_until <= now())"
                         " ORDER BY kept, asked NULLS FIRST, kind, id LIMIT ? FOR UPDATE SKIP LOCKED),"
                         " ordered AS (SELECT kind, id, row_number() OVER (ORDER BY kept, asked NULLS FIRST,"
                         " kind, id) AS n FROM chosen)"
                         " UPDATE group_places g SET holder = ?, lease_until = now() + ? * interval '1 "
                         "millisecond', asked = now() + c.n * interval '1 microsecond'"
                         " FROM ordered c WHERE g.grp = ? AND g.kind = c.kind AND g.id = c.id"
                         " RETURNING g.kind, g.id"),
                     {keep_held ? 1 : 0, who[1], who[0], who[1], qlonglong(share), who[1], lease_ms,
                      who[0]})) {
                const history::place where = place_of(row.at(0), row.at(1));
                mine.emplace(int(where.kind), where.id);
            }
            // What it held and did not claim again goes back to the group at once.
            d.link->run(
                QStringLiteral("UPDATE group_places SET holder = NULL, lease_until = NULL WHERE grp = ?"
                               " AND holder = ? AND lease_until < now() + ? * interval '1 millisecond'"),
                {who[0], who[1], lease_ms});
            d.link->commit();
            answered = true;
        } catch (const server_fault& fault) {
            d.lose(fault);
        }
    }
    claimed result;
    if (answered) {
        for (const history::place& where : planned)
            if (mine.count({int(where.kind), where.id})) result.ask.push_back(where);
        d.held = result.ask;
        d.held_until = sent + d.lease;
    } else if (d.ousted) {
        // Its name is another process's, which watches the group's places, database or not.
    } else if (std::chrono::steady_clock::now() < d.held_until) {
        result.ask = d.held;  // its leases still hold: no other member asks them
    } else {
        result.ask = planned;  // alone
        d.held = planned;
        result.alone = true;
    }
    for (const history::place& where : result.ask)
        if (std::find(d.last_asked.begin(), d.last_asked.end(), where) == d.last_asked.end())
            result.taken.push_back(where);
    d.last_asked = result.ask;
    return result;
}

std::vector<bool> member::still_held(const std::vector<history::place>& asked) {
    impl& d = *d_;
    std::vector<bool> held(asked.size(), true);
    if (d.lost || !d.link) return held;
    try {
        std::set<std::pair<int, std::string>> mine;
        for (const row_values& row :
             d.link->rows(QStringLiteral("SELECT kind, id FROM group_places g WHERE grp = ? AND holder = ?"
                                         " AND lease_until > clock_timestamp() AND %1")
                              .arg(QLatin1String(own_lease)),
                          {text(d.settings.group), text(d.settings.member), text(d.token)})) {
            const history::place where = place_of(row.at(0), row.at(1));
            mine.emplace(int(where.kind), where.id);
        }
        for (size_t i = 0; i < asked.size(); ++i) held[i] = mine.count({int(asked[i].kind), asked[i].id}) > 0;
    } catch (const server_fault& fault) {
        d.lose(fault);
    }
    return held;
}

std::optional<std::int64_t> member::told_mark() {
    impl& d = *d_;
    if (d.lost || !d.link) return std::nullopt;
    try {
        return d.link->rows(QStringLiteral("SELECT coalesce(max(id), 0) FROM requests"))
            .at(0)
            .at(0)
            .toLongLong();
    } catch (const server_fault& fault) {
        d.lose(fault);
        return std::nullopt;
    }
}

std::vector<told_change> member::told(const std::vector<history::place>& places) {
    if (const auto mark = told_mark()) return told(places, *mark);
    return {};
}

std::vector<told_change> member::told(const std::vector<history::place>& places, std::int64_t mark) {
    impl& d = *d_;
    std::vector<told_change> changed;
    if (d.lost || !d.link || places.empty()) return changed;
    try {
        // The row joined to itself reads the mark as it was before this statement, for untell().
        for (const row_values& row : d.link->rows(
                 QStringLiteral(
                     "UPDATE group_places g SET told_through = greatest(coalesce(g.told_through, 0), ?)"
                     " FROM group_places old WHERE old.grp = g.grp AND old.kind = g.kind AND old.id = g.id"
                     " AND g.grp = ? AND g.holder = ? AND g.lease_until > clock_timestamp()"
                     " AND (g.kind || '/' || g.id) = ANY (string_to_array(?, ',')) AND %1"
                     " RETURNING g.kind, g.id, old.told_through, g.told_through")
                     .arg(QLatin1String(own_lease)),
                 {qlonglong(mark), text(d.settings.group), text(d.settings.member), places_list(places),
                  text(d.token)})) {
            told_change& c = changed.emplace_back();
            c.where = place_of(row.at(0), row.at(1));
            if (!row.at(2).isNull()) c.before = row.at(2).toLongLong();
            c.now = row.at(3).toLongLong();
        }
    } catch (const server_fault& fault) {
        d.lose(fault);
    }
    return changed;
}

void member::untell(std::vector<told_change> back) {
    d_->untold = std::move(back);
}

std::optional<std::vector<history::listed_session>> member::last_seen(const history::place& where,
                                                                      const std::vector<std::string>& dates) {
    impl& d = *d_;
    if (d.lost || !d.link) return std::nullopt;
    try {
        const std::vector<row_values> told = d.link->rows(
            QStringLiteral("SELECT told_through FROM group_places WHERE grp = ? AND kind = ? AND id = ?"
                           " AND told_through IS NOT NULL"),
            {text(d.settings.group), QLatin1String(history::kind_name(where.kind)), text(where.id)});
        if (told.empty()) return std::nullopt;
        std::string date_list;
        for (const std::string& date : dates) date_list += (date_list.empty() ? "" : ",") + date;
        std::vector<history::listed_session> seen;
        for (const row_values& row : d.link->rows(
                 QStringLiteral(
                     "SELECT s.session_id, s.centre_id, s.centre, s.pincode, s.district, c.date, s.vaccine,"
                     " s.min_age, s.max_age, s.fee_type, c.dose1, c.dose2, c.total FROM places p"
                     " JOIN current c ON c.place = p.id JOIN sessions s ON s.id = c.session"
                     " WHERE p.kind = ? AND p.place = ? AND c.total IS NOT NULL"
                     " AND c.date = ANY (string_to_array(?, ','))"
                     " AND NOT EXISTS (SELECT 1 FROM openings o JOIN requests r ON r.place = o.place AND"
                     " r.started = o.opened AND r.failure IS NULL WHERE o.place = p.id AND o.session ="
                     " c.session AND r.id > ?) ORDER BY c.date, s.id"),
                 {QLatin1String(history::kind_name(where.kind)), text(where.id), text(date_list),
                  told.at(0).at(0)})) {
            history::listed_session& s = seen.emplace_back();
            const auto string = [&](size_t c) { return row.at(c).toString().toStdString(); };
            s.session_id = string(0);
            s.centre_id = string(1);
            s.centre = string(2);
            s.pincode = string(3);
            s.district = string(4);
            s.date = string(5);
            s.vaccine = string(6);
            if (!row.at(7).isNull()) s.min_age = row.at(7).toDouble();
            if (!row.at(8).isNull()) s.max_age = row.at(8).toDouble();
            s.fee_type = string(9);
            s.dose1 = row.at(10).toDouble();
            s.dose2 = row.at(11).toDouble();
            s.total = row.at(12).toDouble();
        }
        return seen;
    } catch (const server_fault& fault) {
        d.lose(fault);
        return std::nullopt;
    }
}

std::vector<bool> member::written_whole(const history::store_options::statement_fn& query,
                                        const std::vector<const history::request_record*>& requests) const {
    std::set<std::pair<int, std::string>> mine;
    for (const std::vector<QVariant>& row :
         query(QStringLiteral("SELECT kind, id FROM group_places g WHERE grp = ? AND holder = ?"
                              " AND lease_until > clock_timestamp() AND %1")
                   .arg(QLatin1String(own_lease)),
               {text(d_->settings.group), text(d_->settings.member), text(d_->token)})) {
        const history::place where = place_of(row.at(0), row.at(1));
        mine.emplace(int(where.kind), where.id);
    }
    std::vector<bool> whole;
    for (const history::request_record* request : requests)
        whole.push_back(mine.count({int(request->where.kind), request->where.id}) > 0);
    return whole;
}

void member::leave(std::chrono::milliseconds within) {
    impl& d = *d_;
    d.link.reset();  // its statements may be cancelled by the stop that ends the watch
    // Without the database, its leases end by themselves: a stop need not wait for a server that is gone.
    if (d.lost_before_stop) return;
    // A connection of its own, given up with its statement at `within`.
    std::atomic<bool> give_up{false};
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    std::thread timer([&] {
        // A stop that comes meanwhile (while a --once run leaves) leaves it 250 ms from then, within the
        // half second.
        auto deadline = std::chrono::steady_clock::now() + within;
        bool stopped = false;
        std::unique_lock<std::mutex> lock(mutex);
        while (!done && std::chrono::steady_clock::now() < deadline) {
            wake.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                    20ms, deadline - std::chrono::steady_clock::now()));
            if (!stopped && d.stop && d.stop->load()) {
                stopped = true;
                deadline = std::min(deadline, std::chrono::steady_clock::now() + 250ms);
            }
        }
        if (!done) give_up = true;
    });
    try {
        history::server_link link(d.server, std::chrono::seconds(2), within, &give_up);
        link.begin();
        if (!d.untold.empty()) {
            // What a stop cut goes back to untold, for the next holder; only where this process holds the
            // place still and no one has marked it since.
            std::string places, before, now;
            for (const told_change& c : d.untold) {
                const char* comma = places.empty() ? "" : ",";
                places += comma + place_text(c.where);
                before += comma + (c.before ? std::to_string(*c.before) : std::string("-"));
                now += comma + std::to_string(c.now);
            }
            link.run(QStringLiteral("UPDATE group_places g SET told_through = b.before FROM unnest("
                                    "string_to_array(?, ','), CAST(string_to_array(?, ',', '-') AS bigint[]),"
                                    " CAST(string_to_array(?, ',') AS bigint[])) AS b(place, before, now)"
                                    " WHERE g.grp = ? AND g.holder = ? AND (g.kind || '/' || g.id) = b.place"
                                    " AND g.told_through = b.now AND %1")
                         .arg(QLatin1String(own_lease)),
                     {text(places), text(before), text(now), text(d.settings.group), text(d.settings.member),
                      text(d.token)});
        }
        // Only what is this process's: its name may be another's now.
        link.run(QStringLiteral("UPDATE group_places g SET holder = NULL, lease_until = NULL WHERE grp = ?"
                                " AND holder = ? AND %1")
                     .arg(QLatin1String(own_lease)),
                 {text(d.settings.group), text(d.settings.member), text(d.token)});
        link.run(QStringLiteral("DELETE FROM group_members WHERE grp = ? AND member = ? AND token = ?"),
                 {text(d.settings.group), text(d.settings.member), text(d.token)});
        link.commit();
    } catch (const server_fault&) {
        // The leases then end by themselves.
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    wake.notify_all();
    timer.join();
}

std::string status_text(const history::server_address& server, const std::string& group) {
    history::server_link link(server, connect_wait, statement_wait, nullptr);
    const std::string named = "group " + quoted(group);
    if (link.rows(QStringLiteral("SELECT to_regclass('jabtrack.group_places') IS NULL")).at(0).at(0).toBool())
        return named + ": no member has joined it\n";
    link.begin();  // one moment for both reads
    const std::vector<row_values> members =
        link.rows(QStringLiteral("SELECT member, extract(epoch FROM started), CAST(floor(extract(epoch FROM "
                                 "now() - heartbeat)) AS bigint),"
                                 " %1 FROM group_members"
                                 " WHERE grp = ? ORDER BY member")
                      .arg(QLatin1String(alive_condition)),
                  {text(group)});
    const std::vector<row_values> places = link.rows(
        QStringLiteral("SELECT kind, id, CASE WHEN lease_until > now() THEN holder END FROM group_places"
                       " WHERE grp = ? ORDER BY kind DESC, length(id), id"),
        {text(group)});
    link.commit();
    std::map<std::string, std::vector<std::string>> held;
    std::vector<std::string> unheld;
    std::set<std::string> member_names;
    for (const row_values& row : members) member_names.insert(row.at(0).toString().toStdString());
    for (const row_values& row : places) {
        // As any name the database holds: printable, short.
        const std::string name =
            text::cut_with_mark(history::detail::printable(place_name(place_of(row.at(0), row.at(1)))), 80);
        // A holder with no row of its own (another program's doing) holds nothing any member knows of.
        if (row.at(2).isNull() || !member_names.count(row.at(2).toString().toStdString()))
            unheld.push_back(name);
        else
            held[row.at(2).toString().toStdString()].push_back(name);
    }
    std::size_t alive = 0;
    for (const row_values& row : members) alive += row.at(3).toBool();
    std::string out = named + ": " + counted(alive, "member", "members") + " alive, " +
                      counted(places.size(), "place", "places") + "\n";
    const auto list = [](const std::vector<std::string>& names) {
        std::string text;
        for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
        return text;
    };
    for (const row_values& row : members) {
        const std::string name = row.at(0).toString().toStdString();
        const std::vector<std::string>& mine = held[name];
        out += "member " + quoted(name) + ": " + (row.at(3).toBool() ? "alive" : "not alive") + ", started " +
               QDateTime::fromMSecsSinceEpoch(qint64(row.at(1).toDouble() * 1000), Qt::UTC)
                   .toString(Qt::ISODate)
                   .toStdString() +
               ", last round " + std::to_string(row.at(2).toLongLong()) + " s ago, " +
               (mine.empty() ? std::string("holds no place")
                             : "holds " + counted(mine.size(), "place", "places") + ": " + list(mine)) +
               "\n";
    }
    if (!unheld.empty()) out += "held by no member: " + list(unheld) + "\n";
    return out;
}

std::string plan_text(const group_plan& plan) {
    const std::size_t members = std::max<std::size_t>(1, plan.members);
    const std::size_t requests = plan.places * plan.requests_a_place;
    const std::size_t each_needs = (requests + members - 1) / members;
    const std::size_t can_ask = std::max<std::size_t>(1, plan.can_ask);
    const std::size_t each = std::min(each_needs, can_ask);
    const std::size_t together = std::max(plan.can_ask_together, can_ask);
    std::string text = "group " + quoted(plan.group) + ": " + counted(members, "member", "members") + ", " +
                       counted(plan.places, "place", "places") + ", " + counted(plan.days, "day", "days") +
                       ": " + counted(each, "request", "requests") + " a round each (at least " +
                       std::to_string(3 * each) + " s at the pace), ";
    if (each_needs <= can_ask && requests <= together) {
        text += "every " + std::to_string(plan.every_seconds) + " s";
    } else {
        // The members ask together what their rows say a round; the group's round is as many of those as the
        // places need.
        const std::size_t rounds = (requests + together - 1) / together;
        const long round = long(std::max<std::size_t>(std::size_t(plan.every_seconds), 3 * can_ask));
        text += "a round of the group takes " + std::to_string(long(rounds) * round) +
                " s, more than --every " + std::to_string(plan.every_seconds) + " s";
    }
    const double share = 100.0 * double(each) * 300.0 / double(std::max(plan.every_seconds, 1)) /
                         double(std::max<std::size_t>(plan.budget, 1));
    const long percent = std::lround(share);
    text += ", " + (percent == 0 && share > 0 ? std::string("under 1") : std::to_string(percent)) +
            " % of this member's budget";
    return text;
}

}  // namespace group
