#include "history/copy.hpp"

#include "history/plain_text.hpp"
#include "history/schema.hpp"
#include "history/sql_dialect.hpp"
#include "history/sql_faults.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlRecord>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <unordered_map>

namespace history {
namespace {

using namespace detail;

// A table of the history as the copy moves it. `id`: its own id column, when it has one; with append its
// rows get new ids, past the target's largest. `key`: the columns that tell a row apart, so that one the
// target holds already is matched (not copied again, and what refers to it then refers to the target's
// row); a table without a key gets every row anew. `refers`: columns that hold another table's id.
// `newer`: of two rows of one key, the one with the larger value of this column is kept (otherwise the
// target's).
struct copied_table {
    const char* name;
    const char* id;
    std::vector<const char*> key;
    std::vector<std::pair<const char*, const char*>> refers;  // column, table
    const char* newer = nullptr;
};

// Every table of the history, each after those it refers to. A table the schema gains is one line here.
// clang-format off
const copied_table history_tables[] = {
    {"places", "id", {"kind", "place"}, {}},
    {"texts", "id", {"text"}, {}},
    {"sessions", "id", {"key"}, {}},
    {"requests", "id", {}, {{"place", "places"}, {"dates", "texts"}, {"request", "texts"}, {"failure", "texts"}}},
    {"spans", "id", {}, {{"place", "places"}}},
    {"current", nullptr, {"place", "date", "session"}, {{"place", "places"}, {"session", "sessions"}}, "at"},
    {"doses", nullptr, {"at", "place", "session"}, {{"place", "places"}, {"session", "sessions"}}},
    {"openings", nullptr, {"place", "opened", "session"}, {{"place", "places"}, {"session", "sessions"}}},
};
// clang-format on

// Rows written by one statement: a few milliseconds of work between looks at the stop, within the
// number of values both databases take in one statement.
constexpr size_t batch_rows = 500;
constexpr size_t most_values = 30000;

constexpr std::chrono::milliseconds lock_step{100};   // SQLite's wait for a lock, between looks at the stop
constexpr std::chrono::milliseconds lock_wait{5000};  // how long the copy waits for another writer
constexpr std::chrono::milliseconds statement_wait{60000};  // the longest a statement on the target runs
constexpr std::chrono::seconds connect_timeout{5};

// Ends the copy with its one line.
struct told {
    copy_result::outcome is;
    std::string line;
};

struct context {
    std::string from_named, to_named;  // "history FROM", "history TO"
    const std::atomic<bool>* stop = nullptr;
    std::chrono::milliseconds longest{60000};  // the longest a step of the copy waits for a server
    // The server connections in use: what runs on one is ended here a step's longest after the last look at
    // the stop, whatever the server does (a silent one answers nothing, ever).
    mutable std::vector<connection*> links;
    bool stopped() const { return stop && stop->load(); }
    void look_at_stop() const {
        if (stopped()) throw told{copy_result::outcome::stopped, stopped_line()};
        for (connection* link : links) link->bound(std::chrono::steady_clock::now() + longest);
    }
    // Takes part in the bound while it lives.
    struct bounded {
        const context& c;
        connection& link;
        bounded(const context& c, connection& link) : c(c), link(link) {
            c.links.push_back(&link);
            c.look_at_stop();
        }
        ~bounded() { c.links.erase(std::find(c.links.begin(), c.links.end(), &link)); }
    };
    std::string stopped_line() const {
        return "the copy to " + to_named + " was stopped; it is left as it was";
    }
    // A failure of the store `named`, as the copy's line: a stop when the stop cancelled it.
    [[noreturn]] void fail_with(const sql_failure& failure, const std::string& named, bool reading) const {
        if (stopped()) throw told{copy_result::outcome::stopped, stopped_line()};
        std::string line = named;
        const bool cut =
            std::any_of(links.begin(), links.end(), [](connection* link) { return link->was_cut(); });
        const std::string what =
            cut ? "no answer within " + std::to_string(longest.count()) + " ms" : failure.what();
        switch (failure.kind) {
            case fault_kind::damaged:
                line += " is damaged (" + what + ")";
                break;
            case fault_kind::unreachable:
                line += ": can't be reached (" + what + ")";
                break;
            case fault_kind::full:
                line += ": the disk is full (" + what + ")";
                break;
            case fault_kind::locked:
                line += " stayed locked by another program past " + std::to_string(lock_wait.count()) + " ms";
                break;
            case fault_kind::driver:
                line += ": " + what;
                break;
            default:
                line += (reading ? " cannot be read (" : " cannot be written (") + what + ")";
        }
        throw told{copy_result::outcome::failed, line + "; nothing was copied"};
    }
};

// Ends the transaction on `db` unless its connection is gone (a statement on one that is makes Qt warn).
void roll_back(const QSqlDatabase& db) {
    if (db.isOpen()) QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
}

// Refuses a target that holds tables of another program: before anything of it is changed.
void refuse_other_tables(const QSqlDatabase& db, const context& c) {
    for (const QString& table : table_names(db))
        if (std::none_of(std::begin(history_tables), std::end(history_tables),
                         [&](const copied_table& t) { return table == QLatin1String(t.name); }))
            throw told{copy_result::outcome::failed,
                       c.to_named + " holds a table " + table.toStdString() +
                           " that this program does not copy; nothing was copied"};
}

// Runs `step` on the source or the target, telling its failure as that store's.
template <typename step_fn>
void on_source(const context& c, step_fn&& step) {
    try {
        step();
    } catch (const sql_failure& failure) {
        c.fail_with(failure, c.from_named, true);
    }
}
template <typename step_fn>
void on_target(const context& c, step_fn&& step) {
    try {
        step();
    } catch (const sql_failure& failure) {
        c.fail_with(failure, c.to_named, false);
    }
}

// What the copy gives a source id of a table in the target: the row it matched there, or its id moved past
// the target's largest.
struct moved_ids {
    std::int64_t offset = 0;
    std::unordered_map<std::int64_t, std::int64_t> matched;
    QVariant of(const QVariant& id) const {
        if (id.isNull()) return id;
        const std::int64_t source = id.toLongLong();
        const auto found = matched.find(source);
        return QVariant::fromValue<qlonglong>(found == matched.end() ? source + offset : found->second);
    }
};

// The values of a key, as one text to look it up by.
QString key_text(const std::vector<QVariant>& values, size_t first, const std::vector<int>& key_at) {
    QString text;
    for (const int at : key_at) {
        const QVariant& value = values[first + size_t(at)];
        text += value.isNull() ? QStringLiteral("\x1e") : value.toString();
        text += u'\x1f';
    }
    return text;
}

class table_copy {
  public:
    table_copy(const copied_table& table, const QSqlDatabase& target, const context& c, bool append,
               std::map<std::string, moved_ids>& ids, copy_result::table_rows& counted)
        : table_(table), target_(target), c_(c), append_(append), ids_(ids), counted_(counted) {}

    // Reads the table a batch at a time, in the order of its id or key: a query of its own each, so that no
    // read is left running on the source between batches, and a stop cancels one of a few rows at most.
    void run(const QSqlDatabase& source) {
        const QString select = QStringLiteral("SELECT * FROM %1").arg(QLatin1String(table_.name));
        on_source(c_, [&] {
            QSqlQuery none = prepared(source, select + QStringLiteral(" WHERE 1 = 0"));
            detail::run(none);
            const QSqlRecord record = none.record();
            for (int i = 0; i < record.count(); ++i) columns_ << record.fieldName(i);
        });
        const auto column = [&](const char* name) {
            const int at = int(columns_.indexOf(QLatin1String(name)));
            if (at < 0)
                throw told{copy_result::outcome::failed, c_.from_named + " has no column " + name + " in " +
                                                             table_.name + "; nothing was copied"};
            return at;
        };
        if (table_.id) id_at_ = column(table_.id);
        for (const char* key : table_.key) key_at_.push_back(column(key));
        for (const auto& [name, other] : table_.refers) refers_at_.emplace_back(column(name), &ids_[other]);
        own_ = table_.id ? &ids_[table_.name] : nullptr;
        rows_per_batch_ = std::max<size_t>(1, std::min(batch_rows, most_values / size_t(columns_.size())));

        // The order the batches follow, and the row after which each next one starts.
        QStringList order;
        std::vector<int> order_at;
        if (table_.id) {
            order << QLatin1String(table_.id);
            order_at.push_back(id_at_);
        } else {
            for (const char* key : table_.key) order << QLatin1String(key);
            order_at = key_at_;
        }
        QStringList marks;
        for (qsizetype i = 0; i < order.size(); ++i) marks << QStringLiteral("?");
        const QString ordered = QStringLiteral(" ORDER BY %1 LIMIT %2")
                                    .arg(order.join(QStringLiteral(", ")))
                                    .arg(rows_per_batch_);
        const QString after =
            order.size() == 1 ? order[0] + QStringLiteral(" > ?")
                              : QStringLiteral("(%1) > (%2)")
                                    .arg(order.join(QStringLiteral(", ")), marks.join(QStringLiteral(", ")));
        QSqlQuery first, next;
        on_source(c_, [&] {
            first = prepared(source, select + ordered);
            next = prepared(source, select + QStringLiteral(" WHERE ") + after + ordered);
        });

        const size_t width = size_t(columns_.size());
        values_.reserve(rows_per_batch_ * width);
        std::vector<QVariant> last;
        for (;;) {
            c_.look_at_stop();
            size_t rows = 0;
            on_source(c_, [&] {
                QSqlQuery& read = last.empty() ? first : next;
                for (size_t i = 0; i < last.size(); ++i) read.bindValue(int(i), last[i]);
                detail::run(read);
                while (read.next()) {
                    for (size_t i = 0; i < width; ++i) values_.push_back(read.value(int(i)));
                    ++rows;
                }
                if (read.lastError().isValid()) fail(read);
                read.finish();
            });
            if (rows == 0) break;
            last.clear();
            for (const int at : order_at) last.push_back(values_[(rows - 1) * width + size_t(at)]);
            write_batch();
            if (rows < rows_per_batch_) break;
        }
    }

  private:
    size_t width() const { return size_t(columns_.size()); }

    // Writes the rows read so far, matching those the target holds already.
    void write_batch() {
        c_.look_at_stop();
        const size_t rows = values_.size() / width();
        // What the rows refer to, as the target knows it.
        for (size_t row = 0; row < rows; ++row)
            for (const auto& [at, other] : refers_at_) {
                QVariant& value = values_[row * width() + size_t(at)];
                value = other->of(value);
            }
        if (append_ && own_ && !key_at_.empty()) keep_unmatched(rows);
        const size_t kept = values_.size() / width();
        if (own_)
            for (size_t row = 0; row < kept; ++row) {
                QVariant& id = values_[row * width() + size_t(id_at_)];
                id = own_->of(id);
            }
        if (kept > 0) insert(kept);
        values_.clear();
        c_.look_at_stop();
    }

    // Drops the rows whose key the target holds already, noting which of its rows each one is.
    void keep_unmatched(size_t rows) {
        QString sql = QStringLiteral("SELECT %1").arg(QLatin1String(table_.id));
        for (const int at : key_at_) sql += QStringLiteral(", ") + columns_[at];
        sql += QStringLiteral(" FROM %1 WHERE ").arg(QLatin1String(table_.name));
        QString one = QStringLiteral("(");
        for (size_t k = 0; k < key_at_.size(); ++k)
            one += (k ? QStringLiteral(" AND ") : QString()) + columns_[key_at_[k]] + QStringLiteral(" = ?");
        one += u')';
        for (size_t row = 0; row < rows; ++row) sql += (row ? QStringLiteral(" OR ") : QString()) + one;
        std::unordered_map<QString, std::int64_t> held;
        on_target(c_, [&] {
            QSqlQuery find = prepared(target_, sql);
            int bound = 0;
            for (size_t row = 0; row < rows; ++row)
                for (const int at : key_at_) find.bindValue(bound++, values_[row * width() + size_t(at)]);
            detail::run(find);
            std::vector<QVariant> found(key_at_.size() + 1);
            std::vector<int> found_key_at;
            for (size_t k = 0; k < key_at_.size(); ++k) found_key_at.push_back(int(k) + 1);
            while (find.next()) {
                for (size_t i = 0; i < found.size(); ++i) found[i] = find.value(int(i));
                held.emplace(key_text(found, 0, found_key_at), found[0].toLongLong());
            }
            if (find.lastError().isValid()) fail(find);
        });
        if (held.empty()) return;
        std::vector<QVariant> kept;
        kept.reserve(values_.size());
        for (size_t row = 0; row < rows; ++row) {
            const size_t first = row * width();
            const auto match = held.find(key_text(values_, first, key_at_));
            if (match != held.end()) {
                own_->matched.emplace(values_[first + size_t(id_at_)].toLongLong(), match->second);
                ++counted_.already;
                continue;
            }
            kept.insert(kept.end(), values_.begin() + qsizetype(first),
                        values_.begin() + qsizetype(first + width()));
        }
        values_ = std::move(kept);
    }

    // The INSERT of `rows` rows, and for a table keyed by its columns what a row of a key it holds does.
    QString insert_sql(size_t rows) const {
        QString one = QStringLiteral("(");
        for (size_t i = 0; i < width(); ++i) one += i ? QStringLiteral(", ?") : QStringLiteral("?");
        one += u')';
        QString sql = QStringLiteral("INSERT INTO %1 (%2) VALUES ")
                          .arg(QLatin1String(table_.name), columns_.join(QStringLiteral(", ")));
        for (size_t row = 0; row < rows; ++row) sql += (row ? QStringLiteral(", ") : QString()) + one;
        if (table_.id || table_.key.empty()) return sql;
        if (!table_.newer) return sql + QStringLiteral(" ON CONFLICT DO NOTHING");
        QStringList key, set;
        for (const char* column : table_.key) key << QLatin1String(column);
        for (const QString& column : columns_)
            if (!key.contains(column)) set << column + QStringLiteral(" = excluded.") + column;
        return sql + QStringLiteral(" ON CONFLICT (%1) DO UPDATE SET %2 WHERE excluded.%3 > %4.%3")
                         .arg(key.join(QStringLiteral(", ")), set.join(QStringLiteral(", ")),
                              QLatin1String(table_.newer), QLatin1String(table_.name));
    }

    void insert(size_t rows) {
        on_target(c_, [&] {
            // A full batch's statement is prepared once; the last, shorter one on its own.
            QSqlQuery once;
            QSqlQuery* query = &once;
            if (rows == rows_per_batch_) {
                if (!full_batch_)
                    full_batch_ = std::make_unique<QSqlQuery>(prepared(target_, insert_sql(rows)));
                query = full_batch_.get();
            } else {
                once = prepared(target_, insert_sql(rows));
            }
            for (size_t i = 0; i < rows * width(); ++i) query->bindValue(int(i), values_[i]);
            detail::run(*query);
            const std::int64_t written = std::max(0, query->numRowsAffected());
            counted_.copied += written;
            counted_.already += std::int64_t(rows) - written;
        });
    }

    const copied_table& table_;
    const QSqlDatabase& target_;
    const context& c_;
    const bool append_;
    std::map<std::string, moved_ids>& ids_;
    copy_result::table_rows& counted_;
    QStringList columns_;
    int id_at_ = -1;
    std::vector<int> key_at_;
    std::vector<std::pair<int, const moved_ids*>> refers_at_;
    moved_ids* own_ = nullptr;
    size_t rows_per_batch_ = batch_rows;
    std::vector<QVariant> values_;  // the batch's rows, one after another
    std::unique_ptr<QSqlQuery> full_batch_;
};

// Opens the target and writes every table of `source` into it, in one transaction; on a fault or a stop
// nothing of it stays, and a file made for it is removed.
class target_copy {
  public:
    target_copy(const location& to, const copy_options& options, const context& c)
        : to_(to), options_(options), c_(c) {}
    target_copy(const target_copy&) = delete;
    target_copy& operator=(const target_copy&) = delete;
    ~target_copy() {
        if (!committed_ && link_) roll_back(link_->database());
        release_quietly([this] { link_.reset(); });
        if (committed_) return;
        // SQLite's files beside a file made for the copy, or one that was empty, are the copy's own.
        if (!made_.isEmpty() || !emptied_.isEmpty())
            for (const char* suffix : {"-wal", "-shm", "-journal"})
                QFile::remove((made_.isEmpty() ? emptied_ : made_) + QLatin1String(suffix));
        if (!made_.isEmpty()) QFile::remove(made_);
        // Opened, an empty file gains a header (and its journal mode): it is given back empty.
        if (!emptied_.isEmpty()) QFile::resize(emptied_, 0);
        for (auto folder = made_folders_.crbegin(); folder != made_folders_.crend(); ++folder)
            QDir().rmdir(*folder);
    }

    void run(const QSqlDatabase& source, copy_result& result) {
        open();
        const QSqlDatabase& db = link_->database();
        on_target(c_, [&] {
            // One database by two names (a host name and its address, TCP and the socket) is told apart by
            // its cluster's identifier and its own, which any role may read.
            if (dialect_of(source) == dialect::postgresql && dialect_of(db) == dialect::postgresql) {
                const QString identity = QStringLiteral(
                    "SELECT (SELECT system_identifier FROM pg_control_system())::text || '/' ||"
                    " (SELECT oid FROM pg_database WHERE datname = current_database())::text");
                QVariant source_identity;
                on_source(c_, [&] { source_identity = value_of(source, identity); });
                if (!source_identity.isNull() && source_identity == value_of(db, identity))
                    throw told{copy_result::outcome::refused,
                               c_.from_named + " is the history it would be copied to"};
            }
            if (!options_.append)
                for (const copied_table& table : history_tables)
                    if (value_of(
                            db,
                            QStringLiteral("SELECT EXISTS (SELECT 1 FROM %1)").arg(QLatin1String(table.name)))
                            .toBool())
                        throw told{copy_result::outcome::refused,
                                   c_.to_named + " already holds a history; --append adds " + c_.from_named +
                                       " to it"};
        });
        std::map<std::string, moved_ids> ids;
        if (options_.append)
            on_target(c_, [&] {
                for (const copied_table& table : history_tables)
                    if (table.id)
                        ids[table.name].offset =
                            value_of(db, QStringLiteral("SELECT coalesce(max(%1), 0) FROM %2")
                                             .arg(QLatin1String(table.id), QLatin1String(table.name)))
                                .toLongLong();
            });
        for (const copied_table& table : history_tables) {
            copy_result::table_rows& counted = result.tables.emplace_back();
            counted.table = table.name;
            table_copy(table, db, c_, options_.append, ids, counted).run(source);
        }
        on_target(c_, [&] {
            for (const copied_table& table : history_tables)
                if (table.id) follow_given_ids(db, QLatin1String(table.name), QLatin1String(table.id));
            if (options_.append) {
                // Two histories' changes of one session, merged, may pair its openings and ends otherwise
                // than either did: they are made again from the changes, as a move to version 4 makes them.
                detail::run(db, QStringLiteral("DELETE FROM openings"));
                detail::run(db, detail::openings_from_changes(false));
            }
            if (options_.before_commit) options_.before_commit();
            c_.look_at_stop();
            detail::run(db, QStringLiteral("COMMIT"));
        });
        committed_ = true;
    }

  private:
    // Connects, takes the write lock (waiting for another writer within lock_wait, looking at the stop) and
    // moves the tables forward to this program's version, inside the copy's transaction.
    void open() {
        on_target(c_, [&] {
            if (to_.is == location::kind::file) {
                const QString path = QFileInfo(to_.file).absoluteFilePath();
                const QFileInfo before(path);
                const bool existed = before.exists();
                if (existed && before.isFile() && before.size() == 0 &&
                    !QFileInfo::exists(path + QStringLiteral("-wal")) &&
                    !QFileInfo::exists(path + QStringLiteral("-journal")))
                    emptied_ = path;
                QString failure;
                if (!make_file(path, failure, &made_folders_))
                    throw told{
                        copy_result::outcome::failed,
                        c_.to_named + " cannot be made (" + failure.toStdString() + "); nothing was copied"};
                if (!existed) made_ = path;
                link_ =
                    std::make_unique<connection>(file_uri(path, "rw"), QStringLiteral("QSQLITE_OPEN_URI"));
            } else {
                link_ = std::make_unique<connection>(to_.server, connect_timeout, c_.stop);
            }
            if (to_.is == location::kind::server) bound_ = std::make_unique<context::bounded>(c_, *link_);
            set_up_connection(link_->database(), lock_step, statement_wait);
        });
        const QSqlDatabase& db = link_->database();
        const auto deadline = std::chrono::steady_clock::now() + lock_wait;
        for (;;) {
            try {
                // A file of another program's is refused before WAL is turned on in it.
                refuse_other_tables(db, c_);
                set_up_journal(db);
                begin_write(db);
                make_version(db);
                move_schema_forward(db);
                // Watches writing TO read afresh what they keep of it in memory once the copy commits.
                data_version(db);
                return;
            } catch (const sql_failure& failure) {
                roll_back(db);
                if (failure.kind != fault_kind::locked || c_.stopped() ||
                    std::chrono::steady_clock::now() >= deadline)
                    c_.fail_with(failure, c_.to_named, false);
            } catch (const newer_schema& newer) {
                throw told{copy_result::outcome::failed,
                           c_.to_named + " holds tables of version " + std::to_string(newer.version) +
                               ", newer than this program's " + std::to_string(schema_version) +
                               "; nothing was copied"};
            }
        }
    }

    const location& to_;
    const copy_options& options_;
    const context& c_;
    std::unique_ptr<connection> link_;
    std::unique_ptr<context::bounded> bound_;  // gone before link_
    QString made_;              // the file made for the copy: removed again unless it commits
    QString emptied_;           // the empty file the copy was given: emptied again unless it commits
    QStringList made_folders_;  // the folders made for it, outermost first: removed again, when empty
    bool committed_ = false;
};

// Hands `copy` a read of `from` as of one moment, at this program's version of the tables.
void read_source(const location& from, const context& c,
                 const std::function<void(const QSqlDatabase&)>& copy) {
    // False for an older version, which is not read.
    int older = 0;
    const auto read = [&](const QSqlDatabase& db) {
        // Another program's lock on a file is waited for within lock_wait, looking at the stop between steps.
        set_up_connection(db, from.is == location::kind::file ? lock_step : lock_wait,
                          std::chrono::milliseconds(0));
        const auto deadline = std::chrono::steady_clock::now() + lock_wait;
        int version = 0;
        for (;;) {
            try {
                begin_read(db);
                version = stored_version(db);
                break;
            } catch (const sql_failure& failure) {
                roll_back(db);
                if (failure.kind != fault_kind::locked || c.stopped() ||
                    std::chrono::steady_clock::now() >= deadline)
                    throw;
            }
        }
        if (version == 0) throw told{copy_result::outcome::failed, c.from_named + " holds no history"};
        if (version > schema_version)
            throw told{copy_result::outcome::failed,
                       c.from_named + " holds tables of version " + std::to_string(version) +
                           ", newer than this program's " + std::to_string(schema_version)};
        if (version < schema_version) {
            older = version;
            detail::run(db, QStringLiteral("COMMIT"));
            return;
        }
        copy(db);
        detail::run(db, QStringLiteral("COMMIT"));
    };
    if (from.is == location::kind::server) {
        on_source(c, [&] {
            connection link(from.server, connect_timeout, c.stop);
            const context::bounded bound(c, link);
            read(link.database());
        });
        if (older)
            throw told{copy_result::outcome::failed,
                       c.from_named + " holds tables of version " + std::to_string(older) +
                           ", older than this program's " + std::to_string(schema_version) +
                           ": a watch of this program moves them forward"};
        return;
    }
    const QFileInfo file(from.file);
    if (!file.exists()) throw told{copy_result::outcome::failed, c.from_named + " does not exist"};
    if (!file.isFile()) throw told{copy_result::outcome::failed, c.from_named + " is not a file"};
    on_source(c, [&] { read_file(file.absoluteFilePath(), read); });
    if (!older) return;
    // A file of an older version is moved forward in a copy of its own, and read from there.
    QTemporaryDir folder;
    const QString moved = folder.filePath(QStringLiteral("history.sqlite"));
    const QString log = file.absoluteFilePath() + QStringLiteral("-wal");
    if (!folder.isValid() || !QFile::copy(file.absoluteFilePath(), moved) ||
        (QFileInfo::exists(log) && !QFile::copy(log, moved + QStringLiteral("-wal"))))
        throw told{copy_result::outcome::failed,
                   c.from_named + " holds tables of version " + std::to_string(older) +
                       ", and no temporary folder can hold a copy of it to move forward"};
    on_source(c, [&] {
        connection link(file_uri(moved, "rw"), QStringLiteral("QSQLITE_OPEN_URI"));
        set_up_connection(link.database(), lock_wait, std::chrono::milliseconds(0));
        set_up_writes(link.database());
        begin_write(link.database());
        move_schema_forward(link.database());
        detail::run(link.database(), QStringLiteral("COMMIT"));
        older = 0;
        read(link.database());
    });
}

// Whether two locations name one history, as far as can be told from here.
bool same_history(const location& a, const location& b) {
    if (a.is != b.is) return false;
    if (a.is == location::kind::file) {
        const QFileInfo first(a.file), second(b.file);
        if (first.exists() && second.exists()) {
            // One file by two names, a hard link as much as a symbolic one.
            std::error_code failed;
            const bool same = std::filesystem::equivalent(
                std::filesystem::path(first.absoluteFilePath().toStdU16String()),
                std::filesystem::path(second.absoluteFilePath().toStdU16String()), failed);
            return same || first.canonicalFilePath() == second.canonicalFilePath();
        }
        return first.absoluteFilePath() == second.absoluteFilePath();
    }
    const auto port = [](int given) { return given > 0 ? given : 5432; };
    return a.server.host == b.server.host && port(a.server.port) == port(b.server.port) &&
           a.server.database == b.server.database;
}

std::string copied_line(const copy_result& result, const context& c, bool append) {
    std::string line = (append ? "added " : "copied ") + c.from_named + " to " + c.to_named + ":";
    for (size_t i = 0; i < result.tables.size(); ++i) {
        const copy_result::table_rows& rows = result.tables[i];
        line += (i ? ", " : " ") + rows.table + " " + std::to_string(rows.copied);
        if (rows.already > 0) line += " (" + std::to_string(rows.already) + " there already)";
    }
    return line;
}

}  // namespace

std::vector<std::string> copied_tables() {
    std::vector<std::string> names;
    for (const copied_table& table : history_tables) names.emplace_back(table.name);
    return names;
}

copy_result copy_history(const location& from, const location& to, const copy_options& options) {
    copy_result result;
    // A file's name may hold any character but '/': the line names it printably.
    const context c{"history " + printable(from.shown), "history " + printable(to.shown), options.stop,
                    options.longest_wait, {}};
    for (const location* each : {&from, &to})
        if (each->is != location::kind::file && each->is != location::kind::server) {
            result.is = copy_result::outcome::refused;
            result.line = each->is == location::kind::off ? "off is no history to copy"
                                                          : "history " + printable(each->shown);
            return result;
        }
    if (same_history(from, to)) {
        result.is = copy_result::outcome::refused;
        result.line = c.from_named + " is the history it would be copied to";
        return result;
    }
    try {
        // A statement cancelled at a stop fails its transaction, in which Qt's driver can't free the others.
        release_quietly([&] {
            read_source(from, c, [&](const QSqlDatabase& source) {
                target_copy target(to, options, c);
                target.run(source, result);
            });
        });
    } catch (const told& end) {
        result.is = end.is;
        result.line = end.line;
        result.tables.clear();
        return result;
    }
    result.is = copy_result::outcome::copied;
    result.line = copied_line(result, c, options.append);
    return result;
}

}  // namespace history
