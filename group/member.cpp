#include "group/member.hpp"

#include <QCryptographicHash>
#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QTimeZone>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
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
    // the latest opening of the history's told for it (NULL: the group's watch has not told it yet).
    "CREATE TABLE IF NOT EXISTS jabtrack.group_places (grp text NOT NULL, kind text NOT NULL, id text NOT "
    "NULL,"
    " holder text, lease_until timestamptz, asked timestamptz, told_through bigint,"
    " PRIMARY KEY (grp, kind, id))",
};

// The group's own lock, one for each group, held by a join for its transaction: members starting together
// see each other's watch.
constexpr const char* group_lock = "SELECT pg_advisory_xact_lock(hashtextextended(?, 7303725646174621002))";

const char* alive_condition = "heartbeat + lease_ms * interval '1 millisecond' > now()";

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

}  // namespace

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
    bool lost_before_stop = false;  // lost, and not by the stop cutting what ran

    std::string named() const { return "group \"" + settings.group + "\""; }
    std::vector<QVariant> who() const { return {text(settings.group), text(settings.member)}; }

    void connect() {
        link = std::make_unique<history::server_link>(server, connect_wait, statement_wait, stop);
    }
    void join(bool at_start);
    void lose(const server_fault& fault) {
        if (link) link->roll_back();
        link.reset();
        if (!lost && !(stop && stop->load()))
            say(named() + ": the database " + shown + " can't be reached (" + fault.what() +
                "); this member asks the places it holds until their leases end, then every place alone");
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
                std::string differs;
                for (const auto& [name, value] : settings.watch) {
                    const auto their = theirs.find(name);
                    if (their != theirs.end() && their->second == ours.at(name)) continue;
                    differs += (differs.empty() ? "" : " and ") + name;
                }
                const bool one = !differs.empty() && differs.find(" and ") == std::string::npos;
                throw refused(named() + " runs another watch: this member's " +
                              (differs.empty() ? "settings" : differs) +
                              (one ? " differs from that" : " differ from those") + " of member \"" +
                              other.at(0).toString().toStdString() +
                              "\", alive; start it with the group's settings");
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
        link->run(
            QStringLiteral("INSERT INTO group_members (grp, member, digest, started, heartbeat, lease_ms,"
                           " can_ask) VALUES (?, ?, ?, now(), now(), ?, ?) ON CONFLICT (grp, member) DO"
                           " UPDATE SET digest = excluded.digest, started = excluded.started, heartbeat ="
                           " excluded.heartbeat, lease_ms = excluded.lease_ms, can_ask = excluded.can_ask"),
            {text(settings.group), text(settings.member), text(digest), qlonglong(lease.count()),
             qlonglong(settings.can_ask)});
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
    const std::vector<row_values> alive =
        d_->link->rows(QStringLiteral("SELECT count(*) FROM group_members WHERE grp = ? AND %1")
                           .arg(QLatin1String(alive_condition)),
                       {text(d_->settings.group)});
    alive_ = std::max<std::size_t>(1, alive.at(0).at(0).toULongLong());
}

member::~member() = default;

const member_settings& member::settings() const {
    return d_->settings;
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
                                       " WHERE grp = ? AND member = ? RETURNING 1"),
                        {lease_ms, qlonglong(d.settings.can_ask), who[0], who[1]})
                    .empty())
                // Taken for gone, and the group set anew without it: it joins again.
                d.link->run(
                    QStringLiteral("INSERT INTO group_members (grp, member, digest, started, heartbeat,"
                                   " lease_ms, can_ask) VALUES (?, ?, ?, now(), now(), ?, ?)"),
                    {who[0], who[1], text(d.digest), lease_ms, qlonglong(d.settings.can_ask)});
            const row_values members =
                d.link
                    ->rows(QStringLiteral("SELECT count(*), coalesce(sum(can_ask), 0) FROM group_members"
                                          " WHERE grp = ? AND %1")
                               .arg(QLatin1String(alive_condition)),
                           {who[0]})
                    .at(0);
            const std::size_t total =
                d.link->rows(QStringLiteral("SELECT count(*) FROM group_places WHERE grp = ?"), {who[0]})
                    .at(0)
                    .at(0)
                    .toULongLong();
            alive_ = std::max<std::size_t>(1, members.at(0).toULongLong());
            const std::size_t can_ask_together = members.at(1).toULongLong();
            // Each its fair share, within what it can ask; when the members together can't ask every place a
            // round, the places go round, those asked longest ago first.
            std::size_t share = std::min(d.settings.can_ask, (total + alive_ - 1) / alive_);
            const bool keep_held = can_ask_together >= total;
            // A member that holds less than its share while none is free gets one from each that holds
            // its whole share: shares differ by one place at most.
            const row_values balance =
                d.link
                    ->rows(
                        QStringLiteral(
                            "SELECT coalesce(min(n), 0), coalesce(max(CASE WHEN member = ? THEN n END), 0),"
                            " (SELECT count(*) FROM group_places WHERE grp = ? AND (holder IS NULL OR"
                            " lease_until <= now())) FROM (SELECT m.member, count(p.id) AS n FROM "
                            "group_members m"
                            " LEFT JOIN group_places p ON p.grp = m.grp AND p.holder = m.member AND"
                            " p.lease_until > now() WHERE m.grp = ? AND m.%1 GROUP BY m.member) t")
                            .arg(QLatin1String(alive_condition)),
                        {who[1], who[0], who[0]})
                    .at(0);
            const std::size_t least = balance.at(0).toULongLong(), mine_now = balance.at(1).toULongLong(),
                              free = balance.at(2).toULongLong();
            if (keep_held && free == 0 && least < total / alive_ && mine_now >= share && share > 0) --share;
            for (const row_values& row : d.link->rows(
                     QStringLiteral(
                         "WITH chosen AS (SELECT kind, id FROM group_places WHERE grp = ?"
                         " AND (holder = ? OR holder IS NULL OR lease_until <= now())"
                         " ORDER BY CASE WHEN ? = 1 AND holder = ? THEN 0 ELSE 1 END, asked NULLS FIRST, "
                         "kind, id"
                         " LIMIT ? FOR UPDATE SKIP LOCKED)"
                         " UPDATE group_places g SET holder = ?, lease_until = now() + ? * interval '1 "
                         "millisecond',"
                         " asked = now() FROM chosen c WHERE g.grp = ? AND g.kind = c.kind AND g.id = c.id"
                         " RETURNING g.kind, g.id"),
                     {who[0], who[1], keep_held ? 1 : 0, who[1], qlonglong(share), who[1], lease_ms,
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
             d.link->rows(QStringLiteral("SELECT kind, id FROM group_places WHERE grp = ? AND holder = ?"
                                         " AND lease_until > clock_timestamp()"),
                          d.who())) {
            const history::place where = place_of(row.at(0), row.at(1));
            mine.emplace(int(where.kind), where.id);
        }
        for (size_t i = 0; i < asked.size(); ++i) held[i] = mine.count({int(asked[i].kind), asked[i].id}) > 0;
    } catch (const server_fault& fault) {
        d.lose(fault);
    }
    return held;
}

void member::told(const std::vector<history::place>& places) {
    impl& d = *d_;
    if (d.lost || !d.link || places.empty()) return;
    try {
        d.link->run(
            QStringLiteral(
                "UPDATE group_places g SET told_through = coalesce((SELECT max(o.opened) FROM openings o"
                " JOIN places p ON p.id = o.place WHERE p.kind = g.kind AND p.place = g.id), 0)"
                " WHERE g.grp = ? AND g.holder = ? AND g.lease_until > clock_timestamp()"
                " AND (g.kind || '/' || g.id) = ANY (string_to_array(?, ','))"),
            {text(d.settings.group), text(d.settings.member), places_list(places)});
    } catch (const server_fault& fault) {
        d.lose(fault);
    }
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
                     " AND NOT EXISTS (SELECT 1 FROM openings o WHERE o.place = p.id AND o.session = "
                     "c.session"
                     " AND o.opened > ?) ORDER BY c.date, s.id"),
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
         query(QStringLiteral("SELECT kind, id FROM group_places WHERE grp = ? AND holder = ?"
                              " AND lease_until > clock_timestamp()"),
               d_->who())) {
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
        std::unique_lock<std::mutex> lock(mutex);
        if (!wake.wait_for(lock, within, [&] { return done; })) give_up = true;
    });
    try {
        history::server_link link(d.server, std::chrono::seconds(2), within, &give_up);
        link.begin();
        link.run(QStringLiteral("UPDATE group_places SET holder = NULL, lease_until = NULL WHERE grp = ?"
                                " AND holder = ?"),
                 d.who());
        link.run(QStringLiteral("DELETE FROM group_members WHERE grp = ? AND member = ?"), d.who());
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
    const std::string named = "group \"" + group + "\"";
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
    for (const row_values& row : places) {
        const std::string name = place_name(place_of(row.at(0), row.at(1)));
        if (row.at(2).isNull())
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
        out += "member \"" + name + "\": " + (row.at(3).toBool() ? "alive" : "not alive") + ", started " +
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
    std::string text = "group \"" + plan.group + "\": " + counted(members, "member", "members") + ", " +
                       counted(plan.places, "place", "places") + ", " + counted(plan.days, "day", "days") +
                       ": " + counted(each, "request", "requests") + " a round each (at least " +
                       std::to_string(3 * each) + " s at the pace), ";
    if (each_needs <= can_ask) {
        text += "every " + std::to_string(plan.every_seconds) + " s";
    } else {
        // Each member asks what it can a round; the group's round is as many of those as the places need.
        const std::size_t rounds = (requests + members * can_ask - 1) / (members * can_ask);
        const long round = long(std::max<std::size_t>(std::size_t(plan.every_seconds), 3 * can_ask));
        text += "a round of the group takes " + std::to_string(long(rounds) * round) +
                " s, more than --every " + std::to_string(plan.every_seconds) + " s";
    }
    const double share = 100.0 * double(each) * 300.0 / double(std::max(plan.every_seconds, 1)) /
                         double(std::max<std::size_t>(plan.budget, 1));
    const long percent = std::lround(share);
    text += ", " + (percent == 0 && share > 0 ? std::string("under 1") : std::to_string(percent)) +
            " % of each member's budget";
    return text;
}

}  // namespace group
