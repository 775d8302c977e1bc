/*
 * Keeps a single status line at the bottom of a terminal while other text scrolls above it.
 * Whatever is written first takes that line off with clear() and then puts it back with draw(),
 * which alone decides whether it may show. round_done() turns each round's facts into a recovery
 * line, a new status text or the hourly line. The public calls that write hold the mutex
 * throughout; the private helpers lock nothing and rely on that.
 */
#include "watch/status_report.hpp"

#include "watch/terminal_text.hpp"
#include "watch/watcher.hpp"

#include <QLocale>

#ifndef _WIN32
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace watch {
namespace {

// Takes the status line off the terminal: back to the line's start, and erase it.
constexpr const char* erase_line = "\r\x1b[K";

std::string counted(size_t count, const char* one, const char* many) {
    return std::to_string(count) + ' ' + (count == 1 ? one : many);
}

}  // namespace

status_report::status_report(std::ostream& err, watch_clock& clock, QTimeZone IST, bool terminal, bool quiet,
                             std::function<size_t()> columns)
    : err_(err),
      clock_(clock),
      IST_(std::move(IST)),
      terminal_(terminal),
      quiet_(quiet),
      columns_(std::move(columns)) {}

status_report::~status_report() {
    std::lock_guard lock(mutex_);
    clear();
    err_.flush();
}

size_t status_report::stderr_columns() {
#ifndef _WIN32
    winsize size{};
    // The call fails when stderr is no terminal, and a terminal may report 0 columns; both fall
    // through to 80.
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#endif
    return 80;  // Windows: the console's own width is not asked for
}

std::string status_report::time_of(const QDateTime& utc) const {
    return QLocale::c().toString(utc.toTimeZone(IST_).time(), QStringLiteral("HH:mm:ss")).toStdString();
}

void status_report::say(const std::string& line) {
    std::lock_guard lock(mutex_);
    write_line(line);
    err_.flush();
}

void status_report::pass_on(std::string_view output) {
    if (output.empty()) return;
    std::lock_guard lock(mutex_);
    clear();
    err_.write(output.data(), std::streamsize(output.size()));
    // While a command's line is open, draw() shows nothing: erasing the status line later would
    // take the command's text with it.
    mid_line_ = output.back() != '\n';
    draw();
    err_.flush();
}

void status_report::round_done(const round_facts& facts) {
    std::lock_guard lock(mutex_);
    // A round of no requests passes both branches, so it neither extends nor ends a run of
    // failures.
    if (facts.requests > 0 && facts.failures == facts.requests) {
        if (failed_rounds_++ == 0) failing_since_ = facts.started;
    } else if (facts.requests > 0) {
        if (failed_rounds_ > 0)
            write_line(std::string("the service answers ") + (ever_answered_ ? "again " : "") + "after " +
                       counted(failed_rounds_, "failed round", "failed rounds") + " (since " +
                       time_of(failing_since_) + ")");
        failed_rounds_ = 0;
        ever_answered_ = true;
    }
    // Quiet drops only what follows; the recovery line above is still written.
    if (quiet_ || !facts.next) {
        err_.flush();
        return;
    }
    const std::string open = std::to_string(facts.open) + " open now";
    if (terminal_) {
        clear();
        // Ends a command's open line, without which draw() would refuse the new status.
        end_partial_line();
        status_ = "last round " + time_of(facts.started) + ": " +
                  counted(facts.requests, "request", "requests") + ", " + std::to_string(facts.failures) +
                  " failed, " + open + "; next " + time_of(*facts.next);
        draw();
    } else {
        // Each hourly line covers the rounds that began in its hour, and is written before the round that
        // would start the next.
        if (!hour_start_) hour_start_ = facts.started;
        ++rounds_;
        // With rounds each 60 s from 10:00:00, the one begun at 10:59:00 has its next at 11:00:00,
        // so the line tells 60 rounds since 10:00.
        if (*facts.next >= hour_start_->addSecs(60 * 60)) {
            write_line("still watching: " + counted(rounds_, "round", "rounds") + " since " +
                       time_of(*hour_start_).substr(0, 5) + ", " + open + ", next " + time_of(*facts.next));
            hour_start_ = facts.next;
            rounds_ = 0;
        }
    }
    err_.flush();
}

void status_report::watch_ended() {
    std::lock_guard lock(mutex_);
    clear();
    // With no text, draw() does nothing, so later lines don't bring the status back.
    status_.clear();
    err_.flush();
}

status_report::held::held(status_report& report) : report_(report) {
    std::lock_guard lock(report_.mutex_);
    // A count, so that with overlapping holds the line returns only when the last ends. The mutex
    // is not kept meanwhile: say() still writes.
    ++report_.holds_;
    report_.clear();
    report_.err_.flush();
}

status_report::held::~held() {
    std::lock_guard lock(report_.mutex_);
    --report_.holds_;
    report_.draw();
    report_.err_.flush();
}

void status_report::write_line(const std::string& line) {
    clear();
    end_partial_line();
    err_ << time_of(clock_.utc_now()) << " jabtrack-watch: " << line << '\n';
    draw();
}

void status_report::clear() {
    if (!shown_) return;
    err_ << erase_line;
    shown_ = false;
}

void status_report::draw() {
    if (!terminal_ || quiet_ || status_.empty() || shown_ || holds_ > 0 || mid_line_) return;
    // One column short of the width: a line that fills it would take the cursor to the next.
    const size_t columns = columns_ ? columns_() : 80;
    // At 80 columns the text gets 79; a width of 0 or 1 gives 1, as subtracting from 0 would wrap
    // around.
    err_ << cut_with_mark(status_, columns > 1 ? columns - 1 : 1);
    shown_ = true;
}

void status_report::end_partial_line() {
    // The watcher's own lines start lines of their own, after whatever a command left unended.
    if (!mid_line_) return;
    err_ << '\n';
    mid_line_ = false;
}

}  // namespace watch
